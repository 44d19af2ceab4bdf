// The browser build against the native tools: the module in headless
// Chromium and the native command line on the same 10-minute mono and stereo
// streams; then two batches through the page against the native tools on
// the same cores: 1000 two-second stereo files against the tool run once
// per file on every core (find | xargs -P N, N the page's Worker count), and
// a package of 10,000 one-second voice lines against quillmere-unpack --wav;
// with the longest task on the page's main thread in each (the file
// chooser's own task, which Chromium runs before the page hears of the
// files, left out and shown apart), the latency of a keystroke in the
// search box on the package's 10,000 rows (from the input to the frame that
// shows the filter: its median and 95th percentile), and of playback (the
// click on a row's play button to the audio element's "playing"): a
// one-minute stereo stream converted, and the same decoded on demand while
// its batch runs; and a 1 GiB input converted and zipped, with the page's
// peak memory. The page's outputs are checked against the native ones
// (through its zip). Run by bench/web, which builds both.
//
//   node bench/web.mjs --build DIR --native TOOL [--runs N] [--profile]
//   node bench/web.mjs --build DIR --package INPUT [--vs CMD] [--runs N]
//
// --profile: the 1000-file batch once more, profiled (the page and one of
// its Workers), and the top entries of each printed.
//
// --package INPUT: the page alone on INPUT (a bank, package or .wem given
// to its file input, or a folder to its folder input), run after run, and
// nothing else (no streams, batches or 1 GiB input; no native tool needed).
// --vs CMD: the command CMD too (run by sh in the current folder, the word
// DIR in it a folder of this script's own, emptied before each run, not
// timed), CMD and the page in turn, the order swapped every run; the first
// pair warms the caches and checks that the page's zip holds CMD's .wav
// tree (its top folder, the input's name, aside: file for file, byte for
// byte), and is dropped. Prints a table and one JSON line: the medians of
// the page's and CMD's times, and of their ratios taken run by run (CMD's
// time over the page's), the longest task on the page's main thread in
// any run (the file chooser's apart), with the cores and the page's Worker
// count.
//
// Everything it writes (inputs, Chromium's profiles and home folders,
// downloads) is in a folder of its own on /dev/shm where there is one,
// removed when it ends.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import crypto from 'node:crypto';
import { execFileSync, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { parseArgs } from 'node:util';
import { serve, chromium_args, chromium, chromium_env } from '../web/test/server.mjs';

const { values: opt } = parseArgs({
    options: {
        build: { type: 'string' }, native: { type: 'string' },
        runs: { type: 'string', default: '10' }, profile: { type: 'boolean', default: false },
        package: { type: 'string' }, vs: { type: 'string' },
    },
});
const runs = Number(opt.runs);
const require = createRequire(path.join(path.resolve(opt.build), 'node_modules', '/'));
const puppeteer = require('puppeteer-core');
const { unzipSync } = require('fflate');

const work = fs.mkdtempSync(path.join(fs.existsSync('/dev/shm') ? '/dev/shm' : os.tmpdir(),
                                      'quillmere-web-bench.'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP'])
    process.on(signal, () => process.exit(128 + os.constants.signals[signal]));

const median = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');
const ms = (x) => `${x.toFixed(1)} ms`;

if (opt.package) {
    await bench_package();
    process.exit(0);
}

// The inputs, from the native benchmark's input writer (built beside the
// tool): random but valid blocks, 36 bytes a channel and block.
const make_inputs = (dir, ...args) => {
    fs.mkdirSync(dir, { recursive: true });
    execFileSync(path.join(path.dirname(opt.native), 'make_inputs'), [dir, ...args.map(String)]);
};
const streams = {};
for (const [name, channels] of [['mono', 1], ['stereo', 2]]) {
    make_inputs(path.join(work, name), channels, 600);
    fs.renameSync(path.join(work, name, 'long.wem'), path.join(work, `${name}.wem`));
    streams[name] = fs.statSync(path.join(work, `${name}.wem`)).size;
}
// 1000 two-second files in ten folders (the standard twins left out).
const batch = path.join(work, 'batch');
make_inputs(path.join(work, 'short'), 2, 2, 1000);
for (let i = 0; i < 1000; ++i) {
    const name = `${String(i).padStart(4, '0')}.wem`;
    const dir = path.join(batch, `bank${String(i % 10).padStart(2, '0')}`);
    fs.mkdirSync(dir, { recursive: true });
    fs.renameSync(path.join(work, 'short', 'short', name), path.join(dir, name));
}
// The package: 10,000 one-second voice lines (22,050 Hz mono IMA ADPCM),
// as bench/wav's.
const unpack_tool = path.join(path.dirname(opt.native), 'quillmere-unpack');
const package_dir = path.join(work, 'voices');
fs.mkdirSync(package_dir);
execFileSync(path.join(path.dirname(opt.native), 'make_voices'),
             [path.join(package_dir, 'voices.pck'), '10000', '1', '1', '22050']);
// A one-minute stereo stream, played; and behind 1000 files, played while
// they are converted.
const minute_dir = path.join(work, 'minute');
make_inputs(minute_dir, 2, 60);
fs.rmSync(path.join(minute_dir, 'long_ima.wav'));
fs.renameSync(path.join(minute_dir, 'long.wem'), path.join(minute_dir, 'minute.wem'));


// --- Native --------------------------------------------------------------
function native_run(name) {
    const t0 = process.hrtime.bigint();
    const r = spawnSync(opt.native, [path.join(work, `${name}.wem`), path.join(work, `${name}.wav`)]);
    if (r.status !== 0) throw new Error(`native ${name}: ${r.stderr}`);
    return Number(process.hrtime.bigint() - t0) / 1e6;
}
function timed(command, args) {
    const t0 = process.hrtime.bigint();
    const r = spawnSync(command, args, { stdio: ['ignore', 'ignore', 'pipe'] });
    if (r.status !== 0) throw new Error(`${command}: ${r.stderr}`);
    return Number(process.hrtime.bigint() - t0) / 1e6;
}
const cores = os.availableParallelism?.() ?? os.cpus().length;
// The 1000 files one after the other, and on every core: xargs hands the
// tool its two arguments, each output beside its input.
const loop = 'for f in "$@"; do "$0" "$f" "${f%.wem}.wav" || exit 1; done';
const pairs = `find "$1" -name '*.wem' | sort | awk '{ w = $0; sub(/\\.wem$/, ".wav", w); printf "%s%c%s%c", $0, 0, w, 0 }' | xargs -0 -n 2 -P ${cores} "$0"`;
const batch_files = fs.readdirSync(batch, { recursive: true })
    .filter((f) => f.endsWith('.wem')).map((f) => path.join(batch, f)).sort();
// The package: quillmere-unpack --wav (its own pool of threads, one a core),
// into an emptied folder.
const native_tree = path.join(work, 'native_tree');
const native_package = () => {
    fs.rmSync(native_tree, { recursive: true, force: true });
    return timed(unpack_tool, ['--wav', path.join(package_dir, 'voices.pck'), native_tree]);
};
const native_batch_1 = median(Array.from({ length: Math.min(runs, 5) },
    () => timed('sh', ['-c', loop, opt.native, ...batch_files])));
const native_batch = () => timed('sh', ['-c', pairs, opt.native, batch]);
// The native outputs, by the paths the page gives them.
const want = new Map();
native_batch();
for (const f of batch_files)
    want.set(`batch/${path.relative(batch, f).split(path.sep).join('/').replace(/\.wem$/, '.wav')}`,
             sha(fs.readFileSync(f.replace(/\.wem$/, '.wav'))));
native_package();
for (const f of fs.readdirSync(native_tree, { recursive: true }))
    if (f.endsWith('.wav'))
        want.set(`voices/voices/${f.split(path.sep).join('/')}`, sha(fs.readFileSync(path.join(native_tree, f))));
execFileSync(opt.native, [path.join(minute_dir, 'minute.wem'), path.join(work, 'minute.wav')]);
const minute_sha = sha(fs.readFileSync(path.join(work, 'minute.wav')));

// --- The browser ---------------------------------------------------------
const server = await serve({ '/': path.join(opt.build, 'www'), '/bench/': work,
                             '/test/': path.join(opt.build, 'test') });
const browser = await puppeteer.launch({
    executablePath: chromium, headless: true, ignoreDefaultArgs: true, pipe: true,
    args: [...chromium_args(server.port, path.join(work, 'profile')), 'about:blank'],
    env: chromium_env(path.join(work, 'home')),
});
let module_rows, batch_rows, memory_row, profile_rows = null, filter_row = null, play_rows = null;
try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1200, height: 900 });
    await page.goto(server.url);
    await page.waitForSelector('body[data-state="ready"]', { timeout: 60_000 });
    // Each run: the native tool, then the module in a Worker (as the page
    // runs it: a Blob read in place), then the module on the page (a
    // Uint8Array); ratios are taken run by run.
    await page.evaluate(async () => {
        const q = await import('/quillmere.mjs');
        const module = await q.compile();
        const worker = new Worker('/test/module_worker.mjs', { type: 'module' });
        worker.postMessage({ module });
        const in_worker = (input) => new Promise((resolve) => {
            worker.onmessage = ({ data }) => resolve(data);
            worker.postMessage({ input });
        });
        const hex = async (b) => [...new Uint8Array(await crypto.subtle.digest('SHA-256', b))]
            .map((x) => x.toString(16).padStart(2, '0')).join('');
        window.bench_run = async (name) => {
            const blob = await (await fetch(`/bench/${name}.wem`)).blob();
            const bytes = new Uint8Array(await blob.arrayBuffer());
            let t0 = performance.now();
            const r = await in_worker(blob);
            const worker_time = performance.now() - t0;
            t0 = performance.now();
            await q.convert(bytes);
            const page_time = performance.now() - t0;
            return { worker_time, page_time, sha: await hex(r.wav) };
        };
    });
    module_rows = {};
    for (const name of Object.keys(streams)) {
        const row = module_rows[name] = { native: [], worker: [], page: [], worker_ratio: [], page_ratio: [] };
        for (let i = 0; i < runs + 1; ++i) {
            const n = native_run(name);
            const m = await page.evaluate((name) => window.bench_run(name), name);
            if (m.sha !== sha(fs.readFileSync(path.join(work, `${name}.wav`))))
                throw new Error(`${name}: the module's output differs from the native tool's`);
            if (i === 0) continue; // warms the caches
            row.native.push(n);
            row.worker.push(m.worker_time);
            row.page.push(m.page_time);
            row.worker_ratio.push(m.worker_time / n);
            row.page_ratio.push(m.page_time / n);
        }
    }

    // The batches through the page's folder input, each run after the
    // native tools' run of the same; the first run of each also checks the
    // page's outputs, through its zip, against the native ones.
    const downloads = path.join(work, 'downloads');
    const cdp = await page.createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
    const page_batch = async (dir, check) => {
        await page.goto(server.url);
        await page.waitForSelector('body[data-state="ready"]', { timeout: 60_000 });
        await watch_tasks(page);
        await (await page.$('#folder')).uploadFile(dir);
        await page.waitForSelector('body[data-state="done"]', { timeout: 600_000 });
        const r = await page.evaluate(() => ({
            elapsed: Number(document.body.dataset.elapsed),
            converted: Number(document.body.dataset.converted),
            used: Number(document.body.dataset.workersUsed),
            workers: navigator.hardwareConcurrency,
            zip: document.body.dataset.zipName,
        }));
        Object.assign(r, await longest_tasks(page));
        if (check) {
            fs.rmSync(path.join(downloads, r.zip), { force: true });
            await page.click('#zip');
            const zip = path.join(downloads, r.zip);
            for (let i = 0; !fs.existsSync(zip); ++i) {
                if (i > 6000) throw new Error('no zip from the page');
                await new Promise((done) => setTimeout(done, 100));
            }
            const entries = unzipSync(fs.readFileSync(zip));
            const wavs = Object.keys(entries).filter((p) => p.endsWith('.wav'));
            const wrong = wavs.filter((p) => want.get(p) !== sha(entries[p]));
            const top = path.basename(dir);
            const expected = [...want.keys()].filter((p) => p.startsWith(`${top}/`)).length;
            if (wrong.length || wavs.length !== expected)
                throw new Error(`${top}: ${wavs.length} outputs from the page for ${expected} native ones; ${wrong.length} differ`);
        }
        return r;
    };
    batch_rows = {};
    for (const [label, dir, native, files] of [
        ['1000 two-second stereo files (native: find | xargs -P N quillmere)', batch, native_batch, 1000],
        ['a package of 10,000 voice lines (native: quillmere-unpack --wav)', package_dir, native_package, 10_000]]) {
        const row = batch_rows[label] = { native: [], page: [], ratio: [], files, longest: [], chooser: [] };
        for (let i = 0; i < Math.min(runs, 5) + 1; ++i) {
            const n = native();
            // (The page is given the inputs alone, as the native run was.)
            for (const f of batch_files) fs.rmSync(f.replace(/\.wem$/, '.wav'), { force: true });
            const r = await page_batch(dir, i === 0);
            if (i === 0) continue; // the check, and warm caches
            row.native.push(n);
            row.page.push(r.elapsed);
            row.ratio.push(r.elapsed / n);
            row.longest.push(r.longest);
            row.chooser.push(r.chooser);
            row.workers = r.workers;
            row.used = r.used;
        }
    }

    // The search on the package's rows: keystrokes typed one at a time
    // (a name, then erased), each timed from its input event to the frame
    // that shows the rows it leaves.
    {
        await page.goto(server.url);
        await page.waitForSelector('body[data-state="ready"]', { timeout: 60_000 });
        await (await page.$('#folder')).uploadFile(package_dir);
        await page.waitForSelector('body[data-state="done"]', { timeout: 600_000 });
        const rows = Number(await page.evaluate(() => document.body.dataset.shown));
        const times = [];
        for (let round = 0; round < Math.max(2, Math.min(runs, 5)); ++round) {
            for (const step of [...'100042', ...Array(6).fill(null)]) {
                times.push(await page.evaluate(async (key) => {
                    const input = document.getElementById('search');
                    input.value = key === null ? input.value.slice(0, -1) : input.value + key;
                    const t0 = performance.now();
                    input.dispatchEvent(new Event('input', { bubbles: true }));
                    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
                    return performance.now() - t0;
                }, step));
            }
        }
        const sorted = [...times].sort((a, b) => a - b);
        filter_row = { rows, keystrokes: times.length, median: median(times),
                       p95: sorted[Math.min(sorted.length - 1, Math.ceil(0.95 * sorted.length) - 1)] };
    }

    // Playback of the one-minute stereo stream: converted (its row's
    // output, read back), and decoded on demand (its row queued behind the
    // 1000 files, clicked as soon as it is there); the bytes played checked.
    {
        const queued = path.join(work, 'queued');
        fs.cpSync(batch, path.join(queued, 'batch'), { recursive: true });
        fs.copyFileSync(path.join(minute_dir, 'minute.wem'), path.join(queued, 'zzz_minute.wem'));
        const converted = [], on_demand = [];
        for (let i = 0; i < Math.max(2, Math.min(runs, 5)); ++i) {
            for (const [dir, into, early] of [[minute_dir, converted, false], [queued, on_demand, true]]) {
                await page.goto(server.url);
                await page.waitForSelector('body[data-state="ready"]', { timeout: 60_000 });
                await (await page.$('#folder')).uploadFile(dir);
                if (!early) await page.waitForSelector('body[data-state="done"]', { timeout: 600_000 });
                // (Its row found with the search box, as one would.)
                await page.waitForFunction(() => document.querySelector('#body tr[data-n]'), { timeout: 60_000 });
                await page.type('#search', 'minute');
                const row = await page.waitForFunction(() => [...document.querySelectorAll('#body tr[data-n]')]
                    .find((tr) => tr.querySelector('td.path').textContent.endsWith('minute.wem') && tr.querySelector('button.play')),
                { timeout: 60_000 });
                const state = await row.evaluate((tr) => tr.classList[0]);
                const button = await row.evaluateHandle((tr) => tr.querySelector('button.play'));
                await button.click();
                await page.waitForFunction(() => document.body.dataset.playing?.endsWith('minute.wem'), { timeout: 60_000 });
                const played = await page.evaluate(async () => {
                    const bytes = await (await fetch(document.getElementById('player').src)).arrayBuffer();
                    return [...new Uint8Array(await crypto.subtle.digest('SHA-256', bytes))].map((b) => b.toString(16).padStart(2, '0')).join('');
                });
                if (played !== minute_sha) throw new Error('the page played other bytes than the minute\'s WAV');
                into.push({ ms: Number(await page.evaluate(() => document.body.dataset.playLatency)), state });
                await page.waitForSelector('body[data-state="done"]', { timeout: 600_000 });
            }
        }
        play_rows = { converted: median(converted.map((x) => x.ms)), on_demand: median(on_demand.map((x) => x.ms)),
                      on_demand_states: [...new Set(on_demand.map((x) => x.state))] };
        fs.rmSync(queued, { recursive: true, force: true });
    }

    for (const f of batch_files) fs.rmSync(f.replace(/\.wem$/, '.wav'), { force: true });
    if (opt.profile) profile_rows = await profile(browser, page, batch);
} finally {
    await browser.close();
}

// A 1 GiB input converted and zipped, in a browser of its own (no spare
// renderer): the page's peak resident memory (the kernel's high-water mark
// of the renderer process that the DevTools protocol names) above the idle
// page's.
{
    const big = path.join(work, 'big');
    fs.mkdirSync(path.join(big, 'input'), { recursive: true });
    execFileSync(path.join(path.dirname(opt.native), 'make_inputs'),
                 [big, '1', String(Math.ceil((1 << 30) / 36 * 64 / 48000))]);
    fs.renameSync(path.join(big, 'long.wem'), path.join(big, 'input', 'big.wem'));
    fs.rmSync(path.join(big, 'long_ima.wav'));
    const lone = await puppeteer.launch({
        executablePath: chromium, headless: true, ignoreDefaultArgs: true, pipe: true, protocolTimeout: 900_000,
        args: [...chromium_args(server.port, path.join(work, 'profile-memory'), ['SpareRendererForSitePerProcess']),
               'about:blank'],
        env: chromium_env(path.join(work, 'home-memory')),
    });
    try {
        const renderers = async () => (await (await lone.target().createCDPSession()).send('SystemInfo.getProcessInfo'))
            .processInfo.filter((p) => p.type === 'renderer').map((p) => p.id);
        const before = new Set(await renderers());
        const page = await lone.newPage();
        const downloads = path.join(big, 'downloads');
        await (await page.createCDPSession()).send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
        await page.goto(server.url);
        await page.waitForSelector('body[data-state="ready"]', { timeout: 60_000 });
        const pids = (await renderers()).filter((p) => !before.has(p));
        const kib = (pid, field) => Number(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm')
            .exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? NaN);
        const idle = pids.reduce((n, pid) => n + kib(pid, 'VmRSS'), 0);
        const t0 = Date.now();
        await (await page.$('#folder')).uploadFile(path.join(big, 'input'));
        await page.waitForSelector('body[data-state="done"]', { timeout: 900_000 });
        const converted = Number(await page.evaluate(() => document.body.dataset.elapsed));
        await page.click('#zip');
        const zip = path.join(downloads, await page.evaluate(() => document.body.dataset.zipName));
        for (let i = 0; !fs.existsSync(zip); ++i) {
            if (i > 30000) throw new Error('no zip from the page');
            await new Promise((done) => setTimeout(done, 100));
        }
        const zipped = Date.now() - t0 - converted;
        const peak = pids.reduce((n, pid) => n + kib(pid, 'VmHWM'), 0);
        memory_row = { input: fs.statSync(path.join(big, 'input', 'big.wem')).size, zip: fs.statSync(zip).size,
                       idle: idle / 1024, peak: peak / 1024, converted, zipped };
    } finally {
        await lone.close();
        await server.close();
        fs.rmSync(big, { recursive: true, force: true });
    }
}

// --- Figures -------------------------------------------------------------
console.log(`${runs} runs each; medians, ratios taken run by run; ${cores} cores; ${spawnSync(chromium, ['--version']).stdout.toString().trim()}`);
console.log('');
console.log('| 10-minute stream | native CLI | module in a Worker (the page\'s way) | ratio | module on the page (Uint8Array) | ratio |');
console.log('|---|---|---|---|---|---|');
for (const name of Object.keys(streams)) {
    const m = module_rows[name];
    console.log(`| ${name} (${(streams[name] / 1e6).toFixed(1)} MB in) | ${ms(median(m.native))} | ${ms(median(m.worker))} | ${median(m.worker_ratio).toFixed(2)}x | ${ms(median(m.page))} | ${median(m.page_ratio).toFixed(2)}x |`);
}
console.log('');
console.log(`| batch (${cores} cores) | native | the page, ${batch_rows[Object.keys(batch_rows)[0]].workers} Workers | ratio | files/s native | files/s page | longest task on the page (the chooser's) |`);
console.log('|---|---|---|---|---|---|---|');
for (const [label, r] of Object.entries(batch_rows)) {
    const n = median(r.native), p = median(r.page);
    console.log(`| ${label} | ${ms(n)} | ${ms(p)} | ${median(r.ratio).toFixed(2)}x | ${(r.files / n * 1000).toFixed(0)} | ${(r.files / p * 1000).toFixed(0)} | ${ms(Math.max(...r.longest))} (${ms(Math.max(...r.chooser))}) |`);
}
console.log('');
console.log('| the workbench | median | 95th percentile |');
console.log('|---|---|---|');
console.log(`| a keystroke in the search box, ${filter_row.rows} rows (${filter_row.keystrokes} keystrokes) | ${ms(filter_row.median)} | ${ms(filter_row.p95)} |`);
console.log(`| playback of a one-minute stereo stream, converted (click to "playing") | ${ms(play_rows.converted)} | |`);
console.log(`| the same decoded on demand, its row ${play_rows.on_demand_states.join(' or ')} (click to "playing") | ${ms(play_rows.on_demand)} | |`);
console.log(`\n(1000 files one after the other, a shell loop of the native tool: ${ms(native_batch_1)}.)`);
const m = memory_row;
console.log('');
console.log('| a 1 GiB input in the page | value |');
console.log('|---|---|');
console.log(`| input, zip | ${(m.input / 2 ** 30).toFixed(2)} GiB, ${(m.zip / 2 ** 30).toFixed(2)} GiB |`);
console.log(`| converted, zipped | ${(m.converted / 1000).toFixed(1)} s, ${(m.zipped / 1000).toFixed(1)} s |`);
console.log(`| the page's memory, idle and at its peak | ${m.idle.toFixed(0)} MiB, ${m.peak.toFixed(0)} MiB |`);
console.log(`| peak above the idle page | ${(m.peak - m.idle).toFixed(0)} MiB (target: at most 256 MiB) |`);
if (profile_rows) {
    for (const [what, entries] of Object.entries(profile_rows)) {
        console.log(`\nProfile, 1000 files, ${what} (self time):`);
        for (const [name, t, share] of entries) console.log(`  ${t.toFixed(1).padStart(8)} ms ${share.toFixed(1).padStart(5)}%  ${name}`);
    }
}

// Long tasks on the page's main thread from now on (a PerformanceObserver).
async function watch_tasks(page) {
    await page.evaluate(() => {
        window.long_tasks = [];
        new PerformanceObserver((list) => window.long_tasks.push(...list.getEntries().map((e) => [e.startTime, e.duration])))
            .observe({ type: 'longtask', buffered: false });
    });
}

// The longest of them in ms, that of the file chooser (the task in which the
// page heard of the files chosen: Chromium's, page or no page) left out,
// and the chooser's own (0 when under 50 ms).
async function longest_tasks(page) {
    return page.evaluate(() => {
        const chosen = Number(document.body.dataset.chosen);
        const chooser = window.long_tasks.filter(([s, d]) => s <= chosen && chosen <= s + d);
        const others = window.long_tasks.filter((t) => !chooser.includes(t));
        return { longest: Math.max(0, ...others.map(([, d]) => d)), chooser: Math.max(0, ...chooser.map(([, d]) => d)) };
    });
}

// The 1000-file batch once, with the DevTools protocol's profiler on the
// page and its Workers: the top entries by self time.
async function profile(browser, page, dir) {
    const workers = [];
    const listen = (w) => workers.push(w.client.send('Profiler.enable')
        .then(() => w.client.send('Profiler.start')).then(() => w, () => null));
    page.on('workercreated', listen);
    await page.goto(server.url);
    await page.waitForSelector('body[data-state="ready"]', { timeout: 60_000 });
    const cdp = await page.createCDPSession();
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.start');
    await (await page.$('#folder')).uploadFile(dir);
    await page.waitForSelector('body[data-state="done"]', { timeout: 600_000 });
    const top = (profile) => {
        const nodes = new Map(profile.nodes.map((n) => [n.id, n]));
        const self = new Map();
        let total = 0;
        profile.samples.forEach((id, i) => {
            const f = nodes.get(id).callFrame;
            const name = `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}${f.lineNumber >= 0 ? `:${f.lineNumber + 1}` : ''}`;
            const dt = profile.timeDeltas[i] ?? 0;
            self.set(name, (self.get(name) ?? 0) + dt);
            total += dt;
        });
        return [...self].sort((a, b) => b[1] - a[1]).slice(0, 10).map(([n, t]) => [n, t / 1000, 100 * t / total]);
    };
    const out = { page: top((await cdp.send('Profiler.stop')).profile) };
    const first = (await Promise.all(workers)).find(Boolean);
    if (first) out['a Worker'] = top((await first.client.send('Profiler.stop')).profile);
    page.off('workercreated', listen);
    return out;
}

// --package INPUT [--vs CMD] (see above).
async function bench_package() {
    const input = path.resolve(opt.package);
    if (!fs.existsSync(input)) throw new Error(`--package ${opt.package}: no such file or folder`);
    const folder_input = fs.statSync(input).isDirectory();
    const cores = os.availableParallelism?.() ?? os.cpus().length;
    const out_dir = path.join(work, 'vs');
    const command = opt.vs === undefined ? null : opt.vs.replace(/\bDIR\b/g, `'${out_dir}'`);
    const run_command = () => {
        fs.rmSync(out_dir, { recursive: true, force: true });
        const t0 = process.hrtime.bigint();
        const r = spawnSync('sh', ['-c', command], { stdio: ['ignore', 'ignore', 'pipe'] });
        const elapsed = Number(process.hrtime.bigint() - t0) / 1e6;
        if (r.status !== 0) throw new Error(`${opt.vs}: status ${r.status}: ${r.stderr}`);
        return elapsed;
    };
    const server = await serve({ '/': path.join(opt.build, 'www') });
    const browser = await puppeteer.launch({
        executablePath: chromium, headless: true, ignoreDefaultArgs: true, pipe: true, protocolTimeout: 3_600_000,
        args: [...chromium_args(server.port, path.join(work, 'profile')), 'about:blank'],
        env: chromium_env(path.join(work, 'home')),
    });
    const page_ms = [], plan_ms = [], command_ms = [], ratios = [], longest = [], chooser = [];
    let workers = 0, checked = '';
    try {
        const page = await browser.newPage();
        const downloads = path.join(work, 'downloads');
        const cdp = await page.createCDPSession();
        await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
        const page_run = async (zip) => {
            await page.goto(server.url);
            await page.waitForSelector('body[data-state="ready"]', { timeout: 60_000 });
            await watch_tasks(page);
            await (await page.$(folder_input ? '#folder' : '#files')).uploadFile(input);
            await page.waitForSelector('body[data-state="done"]', { timeout: 3_600_000 });
            const r = await page.evaluate(() => ({
                elapsed: Number(document.body.dataset.elapsed), failed: Number(document.body.dataset.failed),
                planned: Number(document.body.dataset.planned),
                workers: navigator.hardwareConcurrency,
            }));
            Object.assign(r, await longest_tasks(page));
            if (r.failed) throw new Error(`the page failed ${r.failed} of the files of ${opt.package}`);
            if (zip) {
                const file = path.join(downloads, await page.evaluate(() => document.body.dataset.zipName));
                fs.rmSync(file, { force: true });
                await page.click('#zip');
                for (let i = 0; !fs.existsSync(file); ++i) {
                    if (i > 36000) throw new Error('no zip from the page');
                    await new Promise((done) => setTimeout(done, 100));
                }
                r.zip = unzipSync(fs.readFileSync(file));
                fs.rmSync(file);
            }
            return r;
        };
        for (let i = 0; i <= runs; ++i) {
            let p, c = 0;
            if (command && i % 2 === 0) c = run_command();
            p = await page_run(i === 0 && command !== null);
            if (command && i % 2 === 1) c = run_command();
            workers = p.workers;
            if (i === 0) {
                if (command) checked = same_wav_tree(p.zip, out_dir);
                continue; // the check, and warm caches
            }
            page_ms.push(p.elapsed);
            plan_ms.push(p.planned);
            longest.push(p.longest);
            chooser.push(p.chooser);
            if (command) {
                command_ms.push(c);
                ratios.push(c / p.elapsed);
            }
        }
    } finally {
        await browser.close();
        await server.close();
    }
    const figures = {
        package: opt.package, runs, cores, workers, page_ms: median(page_ms), plan_ms: median(plan_ms),
        longest_task_ms: Math.max(...longest), chooser_ms: Math.max(...chooser),
        ...(command ? { vs: opt.vs, vs_ms: median(command_ms), ratio: median(ratios) } : {}),
    };
    console.log(`${runs} runs; medians${command ? ', the ratio taken run by run' : ''}; ${cores} cores; the page's Workers: ${workers}; ${spawnSync(chromium, ['--version']).stdout.toString().trim()}`);
    if (checked) console.log(checked);
    console.log('');
    console.log(`| ${opt.package} | time |`);
    console.log('|---|---|');
    console.log(`| the page | ${ms(figures.page_ms)} |`);
    console.log(`| of which its plan (-l --wav) | ${ms(figures.plan_ms)} |`);
    console.log(`| the longest task on its main thread, of all runs (the file chooser's apart; 0: none over 50 ms) | ${ms(figures.longest_task_ms)} (${ms(figures.chooser_ms)}) |`);
    if (command) {
        console.log(`| ${opt.vs} | ${ms(figures.vs_ms)} |`);
        console.log(`| ratio (${opt.vs} / the page) | ${figures.ratio.toFixed(2)}x |`);
    }
    console.log(JSON.stringify(figures));
}

// Whether the page's zip (its entries under one top folder, the input's
// name) holds the .wav files of dir, each byte for byte, and no other:
// the line that says so, or a throw.
function same_wav_tree(entries, dir) {
    const zipped = new Map(Object.entries(entries).filter(([p]) => p.endsWith('.wav'))
        .map(([p, bytes]) => [p.slice(p.indexOf('/') + 1), bytes]));
    const written = fs.existsSync(dir) ? fs.readdirSync(dir, { recursive: true })
        .map((f) => f.split(path.sep).join('/')).filter((f) => f.endsWith('.wav')) : [];
    const missing = written.filter((f) => !zipped.has(f));
    const extra = [...zipped.keys()].filter((f) => !written.includes(f));
    const differ = written.filter((f) => zipped.has(f) && sha(zipped.get(f)) !== sha(fs.readFileSync(path.join(dir, f))));
    if (written.length === 0 || missing.length || extra.length || differ.length)
        throw new Error(`the page's zip is not ${opt.vs}'s .wav tree: ${written.length} .wav written, ${missing.length} not in the zip (${missing.slice(0, 3).join(' ')}), ${extra.length} in the zip alone (${extra.slice(0, 3).join(' ')}), ${differ.length} differ (${differ.slice(0, 3).join(' ')})`);
    return `like for like: the page's zip holds the ${written.length} .wav files of ${opt.vs}, byte for byte`;
}

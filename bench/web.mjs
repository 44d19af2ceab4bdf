// The browser build against the native tool: the module in headless Chromium
// and the native command line on the same 10-minute mono and stereo
// streams, and a batch of 1000 two-second files through the page against
// the native tool run once per file. Run by bench/web, which builds both.
//
//   node bench/web.mjs --build DIR --native TOOL [--runs N]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import crypto from 'node:crypto';
import { execFileSync, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { parseArgs } from 'node:util';
import { serve, chromium_args, chromium } from '../web/test/server.mjs';

const { values: opt } = parseArgs({
    options: {
        build: { type: 'string' }, native: { type: 'string' },
        runs: { type: 'string', default: '10' },
    },
});
const runs = Number(opt.runs);
const require = createRequire(path.join(path.resolve(opt.build), 'node_modules', '/'));
const puppeteer = require('puppeteer-core');

const work = fs.mkdtempSync(path.join(fs.existsSync('/dev/shm') ? '/dev/shm' : os.tmpdir(),
                                      'quillmere-web-bench.'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));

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

const median = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');
const ms = (x) => `${x.toFixed(1)} ms`;

// --- Native --------------------------------------------------------------
function native_run(name) {
    const t0 = process.hrtime.bigint();
    const r = spawnSync(opt.native, [path.join(work, `${name}.wem`), path.join(work, `${name}.wav`)]);
    if (r.status !== 0) throw new Error(`native ${name}: ${r.stderr}`);
    return Number(process.hrtime.bigint() - t0) / 1e6;
}
// The batch as a shell loop runs it, and as xargs -P runs it on every core.
function timed(command, args) {
    const t0 = process.hrtime.bigint();
    const r = spawnSync(command, args, { stdio: ['ignore', 'ignore', 'pipe'] });
    if (r.status !== 0) throw new Error(`${command}: ${r.stderr}`);
    return Number(process.hrtime.bigint() - t0) / 1e6;
}
const cores = os.availableParallelism?.() ?? os.cpus().length;
const loop = 'for f in "$@"; do "$0" "$f" "$f.wav" || exit 1; done';
const find = `find "$1" -name '*.wem' -print0 | xargs -0 -P ${cores} -I{} "$0" {} {}.wav`;
const batch_files = fs.readdirSync(batch, { recursive: true })
    .filter((f) => f.endsWith('.wem')).map((f) => path.join(batch, f)).sort();
const native_batch_1 = median(Array.from({ length: Math.min(runs, 5) },
    () => timed('sh', ['-c', loop, opt.native, ...batch_files])));
const native_batch_n = median(Array.from({ length: Math.min(runs, 5) },
    () => timed('sh', ['-c', find, opt.native, batch])));
for (const f of batch_files) fs.rmSync(`${f}.wav`);

// --- The browser ---------------------------------------------------------
const server = await serve({ '/': path.join(opt.build, 'www'), '/bench/': work,
                             '/test/': path.join(opt.build, 'test') });
const browser = await puppeteer.launch({
    executablePath: chromium, headless: true, ignoreDefaultArgs: true, pipe: true,
    args: [...chromium_args(server.port, path.join(work, 'profile')), 'about:blank'],
});
let module_rows, page_row;
try {
    const page = await browser.newPage();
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

    // The batch through the page's folder input.
    const times = [];
    let workers_used = 0, workers = 0;
    for (let i = 0; i < Math.min(runs, 5); ++i) {
        await page.goto(server.url);
        await page.waitForSelector('body[data-state="ready"]', { timeout: 60_000 });
        const input = await page.$('#folder');
        await input.uploadFile(batch);
        await page.waitForSelector('body[data-state="done"]', { timeout: 600_000 });
        const r = await page.evaluate(() => ({
            elapsed: Number(document.body.dataset.elapsed),
            converted: Number(document.body.dataset.converted),
            used: Number(document.body.dataset.workersUsed),
            workers: navigator.hardwareConcurrency,
        }));
        if (r.converted !== 1000) throw new Error(`the page converted ${r.converted} of 1000 files`);
        times.push(r.elapsed);
        workers_used = r.used;
        workers = r.workers;
    }
    page_row = { time: median(times), workers_used, workers };
} finally {
    await browser.close();
    await server.close();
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
console.log('| 1000 two-second stereo files | time | files/s |');
console.log('|---|---|---|');
console.log(`| native CLI, a shell loop | ${ms(native_batch_1)} | ${(1000 / native_batch_1 * 1000).toFixed(0)} |`);
console.log(`| native CLI, xargs -P ${cores} | ${ms(native_batch_n)} | ${(1000 / native_batch_n * 1000).toFixed(0)} |`);
console.log(`| the page, ${page_row.workers} Workers (${page_row.workers_used} used) | ${ms(page_row.time)} | ${(1000 / page_row.time * 1000).toFixed(0)} |`);

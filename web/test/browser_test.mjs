// The browser test: the page and the module API in headless Chromium against
// the native tool, input by input.
//
//   node browser_test.mjs --www DIR --native DIR --work DIR --record SCRIPT
//
// 1. The corpus: the native test suite (command-line, round-trip and
//    mutation tests) runs with SCRIPT wrapped around the tool, which keeps
//    every input the suite hands it. The native tool then converts each one:
//    the expected status, diagnostic and output bytes.
// 2. A tree of these inputs (nested folders, CJK and emoji names, .WEM and
//    .Wem, a few files of other kinds) goes through the page's real folder
//    input. Every row, status and diagnostic must be the native tool's; the
//    zip must hold exactly the converted files under their paths, in UTF-8,
//    each byte for byte the native output; a failed file is never offered.
//    A folder and a file dropped on the page give the same rows.
// 3. The module API on every input: on the page (Uint8Array, and Blob with
//    the portable decoder's build) and in a Worker (Blob, read in place):
//    status, diagnostic and the output bytes, also on failure, the native
//    tool's; the SIMD and the portable build agree bit for bit.
// 4. Requests: everything the page and its Workers asked for came from the
//    test's server; Chromium's proxy is that server too, and no request from
//    a page went anywhere else; the page's policy blocks any other host.
// 5. A file over the page's size limit gets its line and nothing else.
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync, spawnSync } from 'node:child_process';
import { parseArgs } from 'node:util';
import puppeteer from 'puppeteer-core';
import { unzipSync } from 'fflate';
import { serve, chromium_args, chromium } from './server.mjs';

const { values: opt } = parseArgs({
    options: {
        www: { type: 'string' }, native: { type: 'string' },
        work: { type: 'string' }, record: { type: 'string' },
    },
});
const work = path.resolve(opt.work);
const native_tool = path.join(opt.native, 'quillmere');

let failures = 0;
const t_start = Date.now();
const phase = (what) => console.log(`[${((Date.now() - t_start) / 1000).toFixed(1)} s] ${what}`);
function check(ok, what) {
    if (!ok) {
        failures += 1;
        console.log(`FAILED: ${what}`);
    }
    return ok;
}
const same = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)) === 0;

fs.rmSync(work, { recursive: true, force: true });
const corpus = path.join(work, 'corpus');
const tree = path.join(work, 'tree');
const downloads = path.join(work, 'downloads');
for (const d of [corpus, tree, downloads]) fs.mkdirSync(d, { recursive: true });

// --- 1. The corpus and the native results --------------------------------

for (const t of ['cli_test', 'roundtrip_test', 'mutation_test']) {
    const r = spawnSync(path.join(opt.native, 'tests', t), ['--gtest_brief=1'], {
        env: { ...process.env, QUILLMERE_BIN: native_tool,
               QUILLMERE_WRAPPER: `${opt.record} ${corpus}` },
        encoding: 'utf8',
    });
    check(r.status === 0, `native ${t} under the recording wrapper: ${r.stdout}${r.stderr}`);
}
// Inputs of other kinds that the suite has no need for.
fs.writeFileSync(path.join(corpus, 'empty.wem'), '');
fs.writeFileSync(path.join(corpus, 'text.wem'), 'not audio at all\n');
// A minute of stereo, from the benchmark's input writer: an output that the
// page reads in several slices.
execFileSync(path.join(opt.native, 'make_inputs'), [work, '2', '60']);
fs.renameSync(path.join(work, 'long.wem'), path.join(corpus, 'minute.wem'));
fs.rmSync(path.join(work, 'long_ima.wav'));
const inputs = fs.readdirSync(corpus).filter((n) => n.endsWith('.wem')).sort();
phase(`corpus: ${inputs.length} inputs`);

const expected = new Map(); // corpus name -> { status, diagnostic, wav }
const scratch = path.join(work, 'native.wav');
for (const name of inputs) {
    const r = spawnSync(native_tool, [path.join(corpus, name), scratch], { encoding: 'buffer' });
    const stderr = r.stderr.toString('utf8');
    check(r.stdout.length === 0, `native ${name}: nothing on stdout`);
    expected.set(name, {
        status: r.status,
        diagnostic: stderr.endsWith('\n') ? stderr.slice(0, -1) : stderr,
        wav: fs.readFileSync(scratch),
    });
}
const failing = [...expected.values()].filter((e) => e.status !== 0).length;
phase(`native: ${inputs.length - failing} converted, ${failing} failed`);
check(failing > 0 && failing < inputs.length, 'the corpus has both good and broken inputs');

// The tree: the inputs spread over nested folders under varied names.
const folders = ['', 'bank', 'bank/音声/効果音', 'bank/🎵 music/stereo', 'Ünïcödé/деревня',
                 'deep/a/b/c/d/e', 'SFX'];
const names = [(i) => `${i}.wem`, (i) => `${i}.WEM`, (i) => `声_${i}.wem`,
               (i) => `🔊 ${i}.Wem`, (i) => `clip ${i} (copy).wem`];
const placed = []; // { rel, name }
inputs.forEach((name, i) => {
    const rel = path.posix.join(folders[i % folders.length], names[i % names.length](i));
    fs.mkdirSync(path.join(tree, path.dirname(rel)), { recursive: true });
    fs.copyFileSync(path.join(corpus, name), path.join(tree, rel));
    placed.push({ rel, name });
});
fs.writeFileSync(path.join(tree, 'bank', 'notes.txt'), 'not a .wem\n');
fs.writeFileSync(path.join(tree, 'SFX', 'x.wem.bak'), 'not a .wem\n');
const top = 'tree';
const wav_of = (rel) => rel.replace(/\.wem$/i, '') + '.wav';

// --- The browser ---------------------------------------------------------

const server = await serve({ '/': opt.www, '/corpus/': corpus });
const browser = await puppeteer.launch({
    executablePath: chromium, headless: true, ignoreDefaultArgs: true,
    args: [...chromium_args(server.port, path.join(work, 'profile')), 'about:blank'],
    pipe: true, protocolTimeout: 600_000,
});
const page_requests = [];
const errors = [];
// The page's result rows, through fn, evaluated in the page as one
// expression. (puppeteer's $$eval, which goes through element handles, was
// seen failing here with "Target closed" on a page whose batch had run in
// Workers; a plain evaluation does not.)
const rows_of = (page, fn) =>
    page.evaluate(`(${fn})([...document.querySelectorAll('#rows tbody tr')])`);
function watch(page) {
    page.on('request', (r) => page_requests.push(r.url()));
    page.on('pageerror', (e) => errors.push(String(e)));
    page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
    page.on('workercreated', (w) => {
        w.client.on('Network.requestWillBeSent', (e) => page_requests.push(e.request.url));
        w.client.send('Network.enable').catch(() => {});
    });
}

try {
    const page = await browser.newPage();
    watch(page);
    await page.setViewport({ width: 1100, height: 760 });
    const cdp = await page.createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', {
        behavior: 'allow', downloadPath: downloads, eventsEnabled: true,
    });
    await page.goto(server.url);
    await page.waitForSelector('body[data-state="ready"]', { timeout: 60_000 });

    // --- 2. The page ------------------------------------------------------
    const folder = await page.$('#folder');
    await folder.uploadFile(tree);
    await page.waitForSelector('body[data-state="done"]', { timeout: 300_000 });
    const rows = await rows_of(page, (trs) => trs.map((tr) => ({
        path: tr.children[0].textContent,
        state: tr.className,
        status: tr.children[1].textContent,
        diagnostic: tr.querySelector('code')?.textContent ?? null,
        link: tr.querySelector('a')?.getAttribute('download') ?? null,
    })));
    const want_rows = placed.map((p) => `${top}/${p.rel}`).sort((a, b) => (a < b ? -1 : 1));
    check(rows.length === placed.length, `${rows.length} rows for ${placed.length} .wem files`);
    check(JSON.stringify(rows.map((r) => r.path)) === JSON.stringify(want_rows),
          'the rows are the .wem files of the tree, every one, by path');
    const by_path = new Map(rows.map((r) => [r.path, r]));
    let row_faults = 0;
    for (const p of placed) {
        const row = by_path.get(`${top}/${p.rel}`);
        const want = expected.get(p.name);
        if (!row) continue;
        const ok = want.status === 0
            ? row.state === 'done' && row.diagnostic === null &&
              row.link === path.posix.basename(wav_of(p.rel))
            : row.state === 'failed' && row.diagnostic === want.diagnostic && row.link === null;
        if (!ok && row_faults++ < 5)
            console.log(`  row ${row.path}: ${JSON.stringify(row)}, native ${want.status} ${want.diagnostic}`);
    }
    check(row_faults === 0, `${row_faults} rows differ from the native tool's status or diagnostic`);
    const summary = await page.$eval('#summary', (e) => e.textContent);
    phase(`page: ${summary}`);

    // The zip.
    await page.click('#zip');
    const zip_file = path.join(downloads, 'quillmere.zip');
    const zip = await wait_for_file(zip_file);
    const entries = unzipSync(zip);
    const want_zip = placed.filter((p) => expected.get(p.name).status === 0)
        .map((p) => `${top}/${wav_of(p.rel)}`).sort();
    check(JSON.stringify(Object.keys(entries).sort()) === JSON.stringify(want_zip),
          'the zip holds exactly the converted files, under their paths');
    let zip_faults = 0;
    for (const p of placed) {
        const got = entries[`${top}/${wav_of(p.rel)}`];
        if (got && !same(got, expected.get(p.name).wav)) zip_faults += 1;
    }
    check(zip_faults === 0, `${zip_faults} files in the zip differ from the native output`);
    check(utf8_flags(zip), 'every zip entry with a non-ASCII name has the UTF-8 flag');

    // One file's own download, a CJK name.
    const cjk = placed.find((p) => p.rel.includes('声_') && expected.get(p.name).status === 0 &&
                                   expected.get(p.name).wav.length > 44);
    const link = await page.evaluateHandle((want) =>
        [...document.querySelectorAll('#rows tbody tr')]
            .find((tr) => tr.children[0].textContent === want).querySelector('a'),
        `${top}/${cjk.rel}`);
    await link.click(); // a real click: a second download needs the user's gesture
    const one = await wait_for_file(path.join(downloads, path.posix.basename(wav_of(cjk.rel))));
    check(same(one, expected.get(cjk.name).wav), `the download of ${cjk.rel} is the native output`);

    phase('zip and download checked');
    // --- 3. The module API -----------------------------------------------
    await page.evaluate(async () => {
        const q = await import('/quillmere.mjs');
        const scalar = q.converter(await q.compile('/quillmere_scalar_core.wasm'),
                                   (await import('/quillmere_scalar_core.mjs')).default);
        const module = await q.compile();
        const worker = new Worker('/worker.mjs', { type: 'module' });
        worker.postMessage({ module });
        const in_worker = (input) => new Promise((resolve, reject) => {
            worker.onmessage = ({ data }) => resolve(data);
            worker.onerror = (e) => reject(new Error(`worker: ${e.message}`));
            worker.postMessage({ id: 0, input });
        });
        // Each step must settle within a minute: a conversion that hangs
        // fails the test naming its input and step, not as a timeout of
        // the whole evaluation.
        const within = (step, name, promise) => {
            let timer;
            const late = new Promise((_, reject) => {
                timer = setTimeout(() => reject(new Error(`${name}: ${step} did not settle within 60 s`)), 60_000);
            });
            return Promise.race([promise, late]).finally(() => clearTimeout(timer));
        };
        const hex = async (bytes) => [...new Uint8Array(
            await crypto.subtle.digest('SHA-256', bytes))].map((b) => b.toString(16).padStart(2, '0')).join('');
        window.api_check = async (names) => {
        const out = {};
        for (const name of names) {
            const bytes = new Uint8Array(await within('fetch', name,
                fetch(`/corpus/${name}`).then((r) => r.arrayBuffer())));
            const a = await within('the module on the page', name, q.convert(bytes.slice()));
            const b = await within('the portable module', name, scalar(new Blob([bytes])));
            const c = await within('the module in a Worker', name, in_worker(new Blob([bytes])));
            if (c.wav instanceof Blob) c.wav = new Uint8Array(await c.wav.arrayBuffer());
            out[name] = [a, b, c].map((r) => [r.status, r.diagnostic, r.wav.length]);
            out[name].push(await hex(a.wav), await hex(b.wav), await hex(c.wav));
        }
        return out;
        };
    });
    const api = {};
    for (let at = 0; at < inputs.length; at += 200)
        Object.assign(api, await page.evaluate((names) => window.api_check(names),
                                               inputs.slice(at, at + 200)));
    const digest = (b) => execFileSync('sha256sum', { input: b }).toString().slice(0, 64);
    let api_faults = 0;
    for (const name of inputs) {
        const want = expected.get(name);
        const [a, b, c, ha, hb, hc] = api[name];
        const w = digest(want.wav);
        const ok = [a, b, c].every((r) => r[0] === want.status && r[1] === want.diagnostic &&
                                          r[2] === want.wav.length) &&
                   ha === w && hb === w && hc === w;
        if (!ok && api_faults++ < 5)
            console.log(`  api ${name}: ${JSON.stringify(api[name])}; native ${want.status} ${JSON.stringify(want.diagnostic)} ${want.wav.length} ${w}`);
    }
    check(api_faults === 0, `${api_faults} inputs where the module (SIMD on the page, portable on the page, SIMD in a Worker) differs from the native tool`);

    // A module that cannot be instantiated (an import the core does not
    // give): the promise rejects with the browser's failure, never stays
    // pending.
    const refused = await page.evaluate(async () => {
        const q = await import('/quillmere.mjs');
        const unlinkable = new WebAssembly.Module(new Uint8Array([
            0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, // header
            0x01, 0x04, 0x01, 0x60, 0x00, 0x00,             // type: () -> ()
            0x02, 0x07, 0x01, 0x01, 0x78, 0x01, 0x79, 0x00, 0x00])); // import x.y
        const pending = new Promise((resolve) => setTimeout(() => resolve('still pending after 20 s'), 20_000));
        return Promise.race([
            q.converter(unlinkable)(new Uint8Array(0)).then(() => 'resolved', (e) => `rejected: ${e.message}`),
            pending]);
    });
    check(refused.startsWith('rejected: the browser failed: '),
          `a module that cannot be instantiated rejects the conversion: ${refused}`);

    phase('module API checked');
    // --- 4. Requests -----------------------------------------------------
    const errors_before_probe = errors.length;
    const blocked = await page.evaluate(async () => {
        try {
            await fetch('http://example.com/');
            return false;
        } catch {
            return true;
        }
    });
    check(blocked, "the page's policy blocks a request to another host");
    // The policy's own report of the probe is the one error expected.
    errors.splice(errors_before_probe, errors.length - errors_before_probe,
                  ...errors.slice(errors_before_probe).filter((e) => !e.includes('example.com')));
    const foreign_page = page_requests.filter((u) => !u.startsWith(server.url) &&
                                                     !u.startsWith('blob:') && !u.startsWith('data:'));
    check(foreign_page.length === 0, `requests from the page elsewhere: ${foreign_page.join(' ')}`);
    check(page_requests.some((u) => u.endsWith('/quillmere.mjs')), 'the page requests were seen');
    const from_pages = server.foreign.filter((f) => f.web);
    check(from_pages.length === 0,
          `requests from a page to another host: ${from_pages.map((f) => f.url).join(' ')}`);
    if (server.foreign.length)
        console.log(`(Chromium's own requests, refused by the proxy: ${[...new Set(server.foreign.map((f) => f.url.replace(/\?.*/, '')))].join(' ')})`);

    // --- 5. The size limit -----------------------------------------------
    const limited = await browser.newPage();
    watch(limited);
    await limited.goto(`${server.url}index.html?limit=100`);
    await limited.waitForSelector('body[data-state="ready"]', { timeout: 60_000 });
    const small = placed.find((p) => fs.statSync(path.join(tree, p.rel)).size <= 100 &&
                                     expected.get(p.name).status === 0);
    const large = placed.find((p) => fs.statSync(path.join(tree, p.rel)).size > 100);
    const files = await limited.$('#files');
    await files.uploadFile(path.join(tree, small.rel), path.join(tree, large.rel));
    await limited.waitForSelector('body[data-state="done"]', { timeout: 60_000 });
    const limit_rows = await rows_of(limited, (trs) => trs.map((tr) => [
        tr.children[0].textContent, tr.className, tr.querySelector('code')?.textContent ?? '']));
    const big_row = limit_rows.find((r) => r[0] === path.posix.basename(large.rel));
    const small_row = limit_rows.find((r) => r[0] === path.posix.basename(small.rel));
    check(big_row?.[1] === 'too large' && big_row[2].startsWith('too large for this page: '),
          `a file over the limit gets its line: ${JSON.stringify(big_row)}`);
    check(small_row?.[1] === 'done', `a file under the limit is converted: ${JSON.stringify(small_row)}`);

    // A drop: a folder of the tree (walked recursively) and one file beside
    // it, through Chromium's own drag and drop.
    const dropped = await browser.newPage();
    watch(dropped);
    await dropped.goto(server.url);
    await dropped.waitForSelector('body[data-state="ready"]', { timeout: 60_000 });
    const single = placed.find((p) => !p.rel.includes('/'));
    const drag = { items: [], files: [path.join(tree, 'bank'), path.join(tree, single.rel)],
                   dragOperationsMask: 1 };
    const drop_cdp = await dropped.createCDPSession();
    for (const type of ['dragEnter', 'dragOver', 'drop'])
        await drop_cdp.send('Input.dispatchDragEvent', { type, x: 300, y: 150, data: drag });
    await dropped.waitForSelector('body[data-state="done"]', { timeout: 300_000 });
    const drop_rows = await rows_of(dropped, (trs) => trs.map((tr) => [
        tr.children[0].textContent, tr.className, tr.querySelector('code')?.textContent ?? null]));
    const want_drop = placed.filter((p) => p.rel.startsWith('bank/') || p === single)
        .map((p) => {
            const e = expected.get(p.name);
            return [p.rel, e.status === 0 ? 'done' : 'failed', e.status === 0 ? null : e.diagnostic];
        }).sort((a, b) => (a[0] < b[0] ? -1 : 1));
    check(JSON.stringify(drop_rows) === JSON.stringify(want_drop),
          `a dropped folder and file: ${drop_rows.length} rows, ${want_drop.length} expected, as the native tool's`);
    phase('drop checked');

    // A small batch for the screenshot: a few converted files and a few
    // failures, in nested folders.
    const show = path.join(work, 'bank');
    const good = placed.filter((p) => expected.get(p.name).status === 0)
        .sort((a, b) => expected.get(b.name).wav.length - expected.get(a.name).wav.length).slice(0, 6);
    const seen = new Set();
    const bad = placed.filter((p) => {
        const d = expected.get(p.name).diagnostic.replace(/:\d+:/, ':');
        if (expected.get(p.name).status === 0 || seen.has(d)) return false;
        seen.add(d);
        return true;
    }).slice(0, 4);
    // (Names in scripts that the test machine's fonts show.)
    const show_names = ['music/title theme.wem', 'music/Schlacht – Kampf.WEM', 'voice/русский/реплика_01.wem',
                        'voice/русский/реплика_02.wem', 'sfx/fuego.wem', 'sfx/door.WEM',
                        'sfx/old/0001.wem', 'sfx/old/0002.wem', 'sfx/old/0003.wem', 'sfx/old/0004.wem'];
    [...good, ...bad].forEach((p, i) => {
        const to = path.join(show, show_names[i]);
        fs.mkdirSync(path.dirname(to), { recursive: true });
        fs.copyFileSync(path.join(corpus, p.name), to);
    });
    const shown = await browser.newPage();
    watch(shown);
    await shown.setViewport({ width: 1000, height: 560 });
    await shown.goto(server.url);
    await shown.waitForSelector('body[data-state="ready"]', { timeout: 60_000 });
    await (await shown.$('#folder')).uploadFile(show);
    await shown.waitForSelector('body[data-state="done"]', { timeout: 60_000 });
    const shown_rows = await rows_of(shown, (trs) => trs.length);
    check(shown_rows === good.length + bad.length, `${shown_rows} rows for the small batch`);
    await shown.screenshot({ path: path.join(work, 'screenshot.png') });

    check(errors.length === 0, `errors on the page: ${errors.join(' | ')}`);
} catch (e) {
    // What the pages reported before the test broke off says why.
    if (errors.length) console.log(`errors on the page before this: ${errors.join(' | ')}`);
    throw e;
} finally {
    await browser.close();
    await server.close();
}

console.log(failures ? `${failures} checks failed` : 'all checks passed');
process.exit(failures ? 1 : 0);

// Chromium writes a download under another name and renames it when done.
async function wait_for_file(file) {
    for (let i = 0; i < 300; ++i) {
        if (fs.existsSync(file)) return fs.readFileSync(file);
        await new Promise((r) => setTimeout(r, 100));
    }
    throw new Error(`no download: ${file}`);
}

// Whether each central directory entry whose name has a byte over 0x7f has
// general purpose flag bit 11 (names in UTF-8).
function utf8_flags(zip) {
    const b = Buffer.from(zip);
    const end = b.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]));
    let at = b.readUInt32LE(end + 16);
    const count = b.readUInt16LE(end + 10);
    let non_ascii = 0;
    for (let i = 0; i < count; ++i) {
        if (b.readUInt32LE(at) !== 0x02014b50) return false;
        const flags = b.readUInt16LE(at + 8);
        const n = b.readUInt16LE(at + 28), x = b.readUInt16LE(at + 30), c = b.readUInt16LE(at + 32);
        const name = b.subarray(at + 46, at + 46 + n);
        if (name.some((v) => v > 0x7f)) {
            non_ascii += 1;
            if (!(flags & 0x800)) return false;
        }
        at += 46 + n + x + c;
    }
    return non_ascii > 0;
}

// The browser test: the page and the module API in headless Chromium against
// the native tool, input by input.
//
//   node browser_test.mjs --www DIR --native DIR --fixtures DIR --work DIR
//        --record SCRIPT --package DIR --npm NPM --node-modules DIR
//        --example WEM
//
// Everything it writes is under the --work DIR, and removed when it ends,
// however it ends (the screenshot of section 10 aside).
//
// 1. The corpus: the native test suite (command-line, round-trip and
//    mutation tests) runs with SCRIPT wrapped around the tool, which keeps
//    every input the suite hands it. The native tool then converts each one:
//    the expected status, diagnostic and output bytes.
// 2. A tree of these inputs (nested folders, CJK and emoji names, .WEM and
//    .Wem, a few files of other kinds) goes through the page's real folder
//    input. Every row, status and diagnostic must be what quillmere-unpack
//    --wav does with the tree (its plan: converted by the native tool, or
//    kept); the zip must hold exactly --wav's tree, in UTF-8, byte for byte;
//    a failed file is never offered. A folder and a file dropped on the
//    page give the same rows.
// 3. The module API on every input: on the page (Uint8Array, and Blob with
//    the portable decoder's build) and in a Worker (Blob, read in place):
//    status, diagnostic and the output bytes, also on failure, the native
//    tool's; the SIMD and the portable build agree bit for bit.
// 4. Requests: everything the page and its Workers asked for came from the
//    test's server; Chromium's proxy is that server too, and no request from
//    a page went anywhere else; the page's policy blocks any other host.
// 5. A file over the page's size limit gets its line and nothing else.
// 6. Banks and packages (a game from the native writer, and banks with
//    prefetch copies from test/fixtures): a row for each container and
//    each line of --wav's plan, converted, failed, kept or skipped as
//    --wav does it (a prefetch copy kept or skipped, its row saying so and
//    naming the whole sound); the zip holds --wav's tree, byte for byte; a
//    bank and a package dropped on the page give the same rows. Then names:
//    a game named by an info file in JSON inside it, one in XML and a word
//    list beside it (test/fixtures' writer: CJK names, a collision, an id
//    with two names; IMA ADPCM and 16-bit PCM members, prefetch copies),
//    through the page (its folder input, and a drop with a broken JSON and
//    XML file) and through unpack() and to_wav(): the rows, the warnings,
//    the zip and the members' paths, actions and bytes are those of
//    quillmere-unpack --wav --names and -l --wav --names.
// 7. The module as an npm package: npm pack's tarball holds exactly the
//    module's files; installed into a scratch project, its types check, and
//    unpack() (with names too), convert() and to_wav() give the native tree
//    (kinds, actions and outputs, prefetch among them) and bytes under
//    Node.js, on a page (import map), in a module Worker, and bundled into
//    an app by Vite and by esbuild (the package README's recipe); each file
//    the recipe copies, when missing, makes the calls that need it reject
//    with the line that names it.
import fs from 'node:fs';
import path from 'node:path';
import os from 'node:os';
import crypto from 'node:crypto';
import { execFileSync, spawnSync } from 'node:child_process';
import { parseArgs } from 'node:util';
import puppeteer from 'puppeteer-core';
import { unzipSync } from 'fflate';
import { serve, chromium_args, chromium, chromium_env, firefox_options } from './server.mjs';
import { named_game, workbench, axe, offline } from './workbench.mjs';
import { prepare_putback, check_case, putback_page, putback_module, manifest, want_module, tree_of } from './putback.mjs';

const { values: opt } = parseArgs({
    options: {
        www: { type: 'string' }, native: { type: 'string' }, fixtures: { type: 'string' },
        work: { type: 'string' }, record: { type: 'string' },
        package: { type: 'string' }, npm: { type: 'string' },
        'node-modules': { type: 'string' }, example: { type: 'string' },
    },
});
const work = path.resolve(opt.work);
const native_tool = path.join(opt.native, 'quillmere');

let failures = 0;
let memory_figures = null;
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
fs.mkdirSync(work, { recursive: true });
// However the test ends (its last line, a throw, a signal), the browsers
// still running are stopped, so that nothing writes into their profiles any
// more, and everything under work goes: the profiles (the page's storage
// holds every output of its batches, gigabytes), the inputs, downloads and
// the scratch project. The screenshot stays. (A test killed outright leaves
// them to the next run, which starts by removing work.)
const browsers = new Set();
async function launch(options) {
    const b = await puppeteer.launch(options);
    browsers.add(b);
    b.on('disconnected', () => browsers.delete(b));
    return b;
}
process.on('exit', () => {
    for (const b of browsers) {
        try {
            b.process()?.kill('SIGKILL');
        } catch {
            // gone already
        }
    }
    for (const name of fs.readdirSync(work))
        if (name !== 'screenshot.png') fs.rmSync(path.join(work, name), { recursive: true, force: true });
});
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP'])
    process.on(signal, () => process.exit(128 + os.constants.signals[signal]));
// npm's cache and logs there too.
const npm_env = { ...process.env, npm_config_cache: path.join(work, 'npm-cache') };
const corpus = path.join(work, 'corpus');
const tree = path.join(work, 'tree');
const downloads = path.join(work, 'downloads');
for (const d of [corpus, tree, downloads]) fs.mkdirSync(d, { recursive: true });

// --- 1. The corpus and the native results --------------------------------

// (The suite's own scratch folders under work too.)
const native_tmp = path.join(work, 'tmp');
fs.mkdirSync(native_tmp);
for (const t of ['cli_test', 'roundtrip_test', 'mutation_test']) {
    const r = spawnSync(path.join(opt.native, 'tests', t), ['--gtest_brief=1'], {
        env: { ...process.env, QUILLMERE_BIN: native_tool,
               QUILLMERE_WRAPPER: `${opt.record} ${corpus}`, TMPDIR: native_tmp },
        encoding: 'utf8',
    });
    check(r.status === 0, `native ${t} under the recording wrapper: ${r.stdout}${r.stderr}`);
}
// Inputs of other kinds that the suite has no need for.
fs.writeFileSync(path.join(corpus, 'empty.wem'), '');
fs.writeFileSync(path.join(corpus, 'text.wem'), 'not audio at all\n');
// Loop points, which --wav keeps after the samples: ten stereo blocks with
// a "smpl" chunk of one loop inside the sound, and with one too short for
// its header (its warning).
const with_smpl = (smpl, claimed = smpl.length) => {
    const blocks = 10, block = 72, at = 52 + blocks * block;
    const wem = Buffer.alloc(at + 8 + smpl.length);
    wem.write('RIFF', 0); wem.writeUInt32LE(at + claimed, 4); wem.write('WAVE', 8);
    wem.write('fmt ', 12); wem.writeUInt32LE(24, 16);
    wem.writeUInt16LE(2, 20); wem.writeUInt16LE(2, 22); wem.writeUInt32LE(48000, 24);
    wem.writeUInt32LE(54000, 28); wem.writeUInt16LE(block, 32); wem.writeUInt16LE(4, 34);
    wem.writeUInt16LE(6, 36); wem.writeUInt16LE(64, 38);
    wem.write('data', 44); wem.writeUInt32LE(blocks * block, 48);
    wem.write('smpl', at); wem.writeUInt32LE(claimed, at + 4); smpl.copy(wem, at + 8);
    return wem;
};
const one_loop = Buffer.alloc(60);
one_loop.writeUInt32LE(1, 28); one_loop.writeUInt32LE(10, 44); one_loop.writeUInt32LE(100, 48);
fs.writeFileSync(path.join(corpus, 'loop.wem'), with_smpl(one_loop));
fs.writeFileSync(path.join(corpus, 'loop-short.wem'), with_smpl(Buffer.alloc(8)));
// (And one whose "smpl" and RIFF sizes claim 2 GB that the file does not
// hold: a warning, not more memory than the browser gives.)
fs.writeFileSync(path.join(corpus, 'loop-huge.wem'), with_smpl(one_loop, 0x7fff0000));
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
fs.writeFileSync(path.join(tree, 'bank', 'notes.md'), 'not a .wem\n');
fs.writeFileSync(path.join(tree, 'SFX', 'x.wem.bak'), 'not a .wem\n');
const top = 'tree';
const native_unpack = path.join(opt.native, 'quillmere-unpack');

// quillmere-unpack --wav [ARGS]... INPUT, natively: its plan (-l --wav:
// { action, from, offset, size, out }, and its lines and status), the tree
// it writes (path under OUT_DIR -> bytes; a failure's .partial left out),
// its lines on stderr (a failed member's: "OUT: LINE") and status.
function native_wav(input, args = []) {
    const listed = spawnSync(native_unpack, ['-l', '--wav', ...args, input], { encoding: 'utf8', maxBuffer: 1 << 28 });
    const plan = listed.stdout.split('\n').filter(Boolean).map((line) => {
        const [action, from, offset, size, out] = line.split('\t');
        return { action, from, offset: Number(offset), size: Number(size), out };
    });
    const out_dir = path.join(work, 'native-wav');
    fs.rmSync(out_dir, { recursive: true, force: true });
    const r = spawnSync(native_unpack, ['--wav', ...args, input, out_dir], { encoding: 'utf8', maxBuffer: 1 << 28 });
    const written = new Map();
    for (const rel of fs.existsSync(out_dir) ? fs.readdirSync(out_dir, { recursive: true }) : []) {
        const file = path.join(out_dir, rel);
        if (fs.statSync(file).isFile() && !rel.endsWith('.partial'))
            written.set(rel.split(path.sep).join('/'), fs.readFileSync(file));
    }
    fs.rmSync(out_dir, { recursive: true, force: true });
    const lines = (text) => text.split('\n').filter(Boolean);
    return { plan, plan_lines: lines(listed.stderr), plan_status: listed.status, tree: written,
             lines: lines(r.stderr), status: r.status };
}
// The line of a member that --wav failed to convert, or null.
const failure_of = (wav, out) => wav.lines.find((l) => l.startsWith(`${out}: `))?.slice(out.length + 2) ?? null;

// The tree under --wav: each input's action, and the row the page must
// give it ([path, state, the diagnostic of a failure]).
const tree_wav = native_wav(tree);
const action_of = new Map(tree_wav.plan.map((r) => [r.from, r]));
function want_row(p, at = `${top}/`) {
    const planned = action_of.get(p.rel);
    const e = expected.get(p.name);
    if (planned.action === 'convert')
        return [`${at}${p.rel}`, e.status === 0 ? 'done' : 'failed', e.status === 0 ? null : e.diagnostic];
    if (planned.action === 'pcm') {
        const line = failure_of(tree_wav, planned.out);
        return [`${at}${p.rel}`, line === null ? 'done' : 'failed', line];
    }
    return [`${at}${p.rel}`, 'kept', null];
}
const converted_here = (p) => action_of.get(p.rel).action === 'convert' && expected.get(p.name).status === 0;
check(tree_wav.plan.length === placed.length && placed.some((p) => action_of.get(p.rel).action === 'keep') &&
      placed.some(converted_here), `--wav plans every input of the tree, some kept, some converted: ${tree_wav.plan.length} lines`);

// A game for section 6: packages and banks from the native writer, and
// in game/streamed two with prefetch copies (from this test's own writer),
// each listed, its members sliced out and the IMA ADPCM ones converted by
// the native tools (a prefetch copy is not: it holds only the start of a
// sound).
const game = { src: path.join(work, 'game_src'), containers: [] };
game.dir = path.join(game.src, 'game');
execFileSync(path.join(opt.native, 'tests', 'make_game'), [game.src]);
fs.mkdirSync(path.join(game.dir, 'streamed'));
execFileSync(path.join(opt.fixtures, 'make_prefetch'), [path.join(game.dir, 'streamed')]);
// A package of one two-minute stereo member (5.8 MB: more than a Worker
// converts in memory beside others, so converted alone).
fs.mkdirSync(path.join(game.dir, 'long'));
execFileSync(path.join(opt.native, 'make_voices'), [path.join(game.dir, 'long', 'Music.pck'), '1', '120', '2', '48000']);
fs.copyFileSync(opt.example, path.join(game.src, 'tone.wem'));
for (const rel of fs.readdirSync(game.dir, { recursive: true }).sort()) {
    const file = path.join(game.dir, rel);
    if (!fs.statSync(file).isFile()) continue;
    const bytes = fs.readFileSync(file);
    const magic = bytes.subarray(0, 4).toString('latin1');
    if (magic !== 'BKHD' && magic !== 'AKPK') continue;
    const r = spawnSync(native_unpack, ['-l', file], { encoding: 'utf8' });
    const full = { status: r.status, diagnostic: r.stderr.replace(/\n$/, ''), members: [] };
    for (const line of r.stdout.split('\n').filter(Boolean)) {
        const [kind, , , offset, size, codec, mpath] = line.split('\t');
        const m = { kind, codec, path: mpath,
                    bytes: bytes.subarray(Number(offset), Number(offset) + Number(size)) };
        if (codec === '0x0002' && kind !== 'prefetch') {
            fs.writeFileSync(path.join(work, 'member.wem'), m.bytes);
            const c = spawnSync(native_tool, [path.join(work, 'member.wem'), scratch], { encoding: 'buffer' });
            m.converted = { status: c.status, diagnostic: c.stderr.toString('utf8').replace(/\n$/, ''),
                            wav: fs.readFileSync(scratch) };
        }
        full.members.push(m);
    }
    game.containers.push({ rel: rel.split(path.sep).join('/'), full });
}
phase(`game: ${game.containers.length} banks and packages, ${game.containers.reduce((n, c) => n + c.full.members.length, 0)} members`);
check(game.containers.length === 8 && game.containers.some((c) => c.full.status !== 0) &&
      game.containers.some((c) => c.full.members.some((m) => m.converted && m.bytes.length > (4 << 20))),
      'the game has its eight banks and packages, one of them broken, one with a member over 4 MiB');

// The named game for section 6 (this test's own writer): its banks and
// packages, none broken.
const named = { dir: path.join(work, 'named'), containers: [] };
execFileSync(path.join(opt.fixtures, 'make_names'), [named.dir]);
named.containers = ['game/Sounds.bnk', 'game/Voices.pck'].map((rel) => ({ rel, failure: null }));

// The put-back's game and its edits (putback.mjs), with what the native
// quillmere-repack does with them.
const put = prepare_putback(path.join(work, 'putback'), opt.native, opt.fixtures);
check_case(put, check);

const sha256 = (b) => crypto.createHash('sha256').update(b).digest('hex');
const digest = sha256;
const by_row = (a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0);

// The rows that the page must give for --wav's plan (native_wav) of a
// folder: each container's (containers: [{ rel, failure }], failure its
// line or null), then each line's, under prefix: [path, state, the
// diagnostic of a failure]. A member's path is its output's with .wem for
// the ones converted (.wav); a loose .wem's its own.
function planned_rows(wav, containers, prefix) {
    const rows = containers.map((c) => [`${prefix}${c.rel}`, c.failure === null ? 'unpacked' : 'failed', c.failure]);
    const is_container = new Set(containers.map((c) => c.rel));
    for (const r of wav.plan) {
        const converted = r.action === 'convert' || r.action === 'pcm';
        const at = is_container.has(r.from) ? (converted ? r.out.replace(/\.wav$/, '.wem') : r.out) : r.from;
        const line = converted ? failure_of(wav, r.out) : null;
        const state = converted ? (line === null ? 'done' : 'failed')
            : r.action === 'skip-prefetch' ? 'skipped' : 'kept';
        rows.push([`${prefix}${at}`, state, line]);
    }
    return rows;
}

// What unpack() must give for a bank or package alone (names: its
// --names arguments): each member's [path, kind, action, output, name,
// digest], from -l and -l --wav (whose lines are those of the members that
// are not banks, in the same order), and -l's warnings.
function module_tree(file, names = []) {
    const bytes = fs.readFileSync(file);
    const listed = spawnSync(native_unpack, ['-l', ...names, file], { encoding: 'utf8' });
    const plan = native_wav(file, names).plan;
    let next = 0;
    const tree = listed.stdout.split('\n').filter(Boolean).map((line) => {
        const [kind, , , offset, size, , mpath, name] = line.split('\t');
        const row = kind === 'bank' ? null : plan[next++];
        return [mpath, kind, row?.action ?? null, row?.out ?? null, name === '-' ? null : name,
                sha256(bytes.subarray(Number(offset), Number(offset) + Number(size)))];
    });
    check(next === plan.length, `${file}: -l --wav has a line for each member of -l that is not a bank`);
    return { tree, warnings: listed.stderr.split('\n').filter((l) => l.startsWith('warning: ')) };
}

// --- The browser ---------------------------------------------------------

const server = await serve({ '/': opt.www, '/corpus/': corpus, '/game/': game.dir, '/named/': named.dir,
                             '/gamesrc/': game.src, '/scratch/': path.join(work, 'scratch'), '/putback/': put.dir,
                             '/test/': path.dirname(new URL(import.meta.url).pathname) });
const browser = await launch({
    executablePath: chromium, headless: true, ignoreDefaultArgs: true,
    args: [...chromium_args(server.port, path.join(work, 'profile')), 'about:blank'],
    env: chromium_env(path.join(work, 'home')), pipe: true, protocolTimeout: 600_000,
});
const page_requests = [];
const errors = [];
const axe_source = fs.readFileSync(path.join(opt['node-modules'], 'axe-core', 'axe.min.js'), 'utf8');
// The page's result rows, through fn, evaluated in the page as one
// expression. (puppeteer's $$eval, which goes through element handles, was
// seen failing here with "Target closed" on a page whose batch had run in
// Workers; a plain evaluation does not.)
const rows_of = (page, fn) =>
    page.evaluate(`(${fn})([...document.querySelectorAll('#body tr[data-n]')])`);
// Every row of a page, from its "Save the list as text" (the list on screen
// holds only the rows in view): { path, state, detail }, state as the
// rows' classes name them (done for "converted").
const states = { converted: 'done', failed: 'failed', kept: 'kept', unpacked: 'unpacked',
                 'too large': 'too large' };
async function report_of(page, dir = downloads) {
    const file = path.join(dir, 'quillmere-report.txt');
    fs.rmSync(file, { force: true });
    await page.click('#report');
    const text = (await wait_for_file(file)).toString('utf8');
    fs.rmSync(file);
    return text.split('\n').filter(Boolean).map((line) => {
        const [p, status, detail] = line.split('\t');
        return { path: p, state: states[status] ?? status, detail };
    });
}
// Files dropped on a page as from a file manager, through Chromium's own
// drag and drop; once the batch is done, its rows as [path, state, the
// diagnostic of a failure].
async function drop_files(page, files) {
    const cdp = await page.createCDPSession();
    const data = { items: [], files, dragOperationsMask: 1 };
    for (const type of ['dragEnter', 'dragOver', 'drop'])
        await cdp.send('Input.dispatchDragEvent', { type, x: 300, y: 150, data });
    await page.waitForSelector('body[data-state="done"]', { timeout: 300_000 });
    return (await report_of(page)).map((r) => [r.path, r.state, r.state === 'failed' ? r.detail : null]);
}
// The page's rows (report_of) against the expected ones (planned_rows).
function compare_rows(report, want, what) {
    const got = report.map((r) => [r.path, r.state, r.state === 'failed' ? r.detail : null]).sort(by_row);
    want = [...want].sort(by_row);
    if (!check(JSON.stringify(got) === JSON.stringify(want), `${what}: ${got.length} rows, ${want.length} expected`)) {
        for (let i = 0; i < Math.max(got.length, want.length); ++i)
            if (JSON.stringify(got[i]) !== JSON.stringify(want[i]))
                console.log(`  row ${JSON.stringify(got[i])}, expected ${JSON.stringify(want[i])}`);
    }
}
// The page's zip (its button, by default the whole batch's) downloaded
// into dir: its path. It is named after what was given (the page says so
// once the batch is done); the selection's likewise.
async function zip_of(page, dir = downloads, button = '#zip', seconds = 600) {
    const name = await page.evaluate(() => document.body.dataset.zipName);
    const file = path.join(dir, button === '#zip' ? name : name.replace(/\.zip$/, ' (selection).zip'));
    fs.rmSync(file, { force: true });
    await page.click(button);
    return wait_for_path(file, seconds);
}
// The page's zip against a tree (path -> bytes), under prefix.
async function compare_zip(page, want, prefix, what, dir = downloads) {
    const entries = unzipSync(fs.readFileSync(await zip_of(page, dir)));
    const want_paths = [...want.keys()].map((k) => `${prefix}${k}`).sort();
    check(JSON.stringify(Object.keys(entries).sort()) === JSON.stringify(want_paths),
          `${what}: the zip holds --wav's tree: ${JSON.stringify(Object.keys(entries).sort())}, expected ${JSON.stringify(want_paths)}`);
    const wrong = [...want].filter(([k, b]) => entries[`${prefix}${k}`] && !same(entries[`${prefix}${k}`], b));
    check(wrong.length === 0, `${what}: zip entries that differ from --wav's: ${wrong.map(([k]) => k).join(' ')}`);
}
// The put-back's sides given to a page (putback.mjs' ctx.give): through
// its inputs (folders, or files), or dropped on its areas (Chromium's own
// drag and drop); each waits until the page has taken them.
const putback_sides = {
    game: ['#putback-game', [path.join(put.main, 'game')]], edits: ['#putback-edits', [path.join(put.main, 'edits')]],
    'fault-game': ['#putback-game', [path.join(put.fault, 'game')]],
    'fault-edits': ['#putback-edits', [path.join(put.fault, 'mods')]],
    'flat-game': ['#putback-game-files', ['Sounds.pck', 'Top.wem'].map((f) => path.join(put.flat, 'game', f))],
    'flat-edits': ['#putback-edits-files', [path.join(put.flat, 'edits', 'Top.wem')]],
    'flat-fault-edits': ['#putback-edits-files', ['Top.wav', '999.wav'].map((f) => path.join(put.flat_fault, 'edits', f))],
    'drop-game': ['#putback-game-drop', [path.join(put.main, 'game')]],
    'drop-edits': ['#putback-edits-drop', [path.join(put.main, 'edits')]],
};
async function give_putback(page, which) {
    // (The page in front: others opened after it hide it, and a hidden
    // page's input may wait.)
    await page.bringToFront();
    const before = Number(await page.evaluate(() => document.body.dataset.putbackGiven ?? 0));
    const [selector, files] = putback_sides[which];
    if (which.startsWith('drop-')) {
        const { x, y } = await page.$eval(selector, (e) => {
            e.scrollIntoView({ block: 'center' });
            const r = e.getBoundingClientRect();
            return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
        });
        const cdp = await page.createCDPSession();
        const data = { items: [], files, dragOperationsMask: 1 };
        for (const type of ['dragEnter', 'dragOver', 'drop']) await cdp.send('Input.dispatchDragEvent', { type, x, y, data });
    } else {
        await (await page.$(selector)).uploadFile(...files);
    }
    try {
        await page.waitForFunction((n) => Number(document.body.dataset.putbackGiven ?? 0) > n, { timeout: 60_000 }, before);
    } catch (e) {
        throw new Error(`${which} given to ${selector}, never taken (${e.message}); the page's errors: ${JSON.stringify(errors)}`);
    }
}
function watch(page) {
    page.on('request', (r) => page_requests.push(r.url()));
    page.on('pageerror', (e) => errors.push(String(e)));
    page.on('console', (m) => { if (m.type() === 'error') errors.push(`${m.text()} ${m.location()?.url ?? ''}`); });
    page.on('workercreated', (w) => {
        // (Through the DevTools protocol: Chromium's; Firefox's driver has
        // no session for a Worker.)
        let client = null;
        try {
            client = w.client;
        } catch {
            return;
        }
        client.on('Network.requestWillBeSent', (e) => page_requests.push(e.request.url));
        client.send('Network.enable').catch(() => {});
    });
}

// The module API on every input of the corpus, on a page of the browser
// (kind names it): on the page (a Uint8Array, and a Blob with the portable
// decoder's build) and in a Worker (a Blob, read in place), each the
// native tool's status, diagnostic and bytes.
// (every: each every-th input of the corpus alone, in a second browser:
// the same checks on a share of the inputs, where the first took them all.)
async function module_api(page, kind, every = 1) {
    const taken = inputs.filter((_, k) => k % every === 0);
    await page.evaluate(async () => {
        const q = await import('/quillmere.mjs');
        const scalar = q.converter(await q.compile('/quillmere_scalar_core.wasm'),
                                   (await import('/quillmere_scalar_core.mjs')).default);
        const module = await q.compile();
        const worker = new Worker('/test/module_worker.mjs', { type: 'module' });
        worker.postMessage({ module });
        const in_worker = (input) => new Promise((resolve, reject) => {
            worker.onmessage = ({ data }) => (data.failure ? reject(new Error(data.failure)) : resolve(data));
            worker.onerror = (e) => reject(new Error(`worker: ${e.message}`));
            worker.postMessage({ input });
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
            out[name] = [a, b, c].map((r) => [r.status, r.diagnostic, r.wav.length]);
            out[name].push(await hex(a.wav), await hex(b.wav), await hex(c.wav));
        }
        return out;
        };
    });
    const api = {};
    for (let at = 0; at < taken.length; at += 200)
        Object.assign(api, await page.evaluate((names) => window.api_check(names),
                                               taken.slice(at, at + 200)));
    let api_faults = 0;
    for (const name of taken) {
        const want = expected.get(name);
        const [a, b, c, ha, hb, hc] = api[name];
        const w = digest(want.wav);
        const ok = [a, b, c].every((r) => r[0] === want.status && r[1] === want.diagnostic &&
                                          r[2] === want.wav.length) &&
                   ha === w && hb === w && hc === w;
        if (!ok && api_faults++ < 5)
            console.log(`  api ${name}: ${JSON.stringify(api[name])}; native ${want.status} ${JSON.stringify(want.diagnostic)} ${want.wav.length} ${w}`);
    }
    check(api_faults === 0, `${kind}: ${api_faults} of ${taken.length} inputs where the module (SIMD on the page, portable on the page, SIMD in a Worker) differs from the native tool`);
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
    const rows = await report_of(page);
    const want_rows = placed.map((p) => `${top}/${p.rel}`).sort((a, b) => (a < b ? -1 : 1));
    check(rows.length === placed.length, `${rows.length} rows for ${placed.length} .wem files`);
    check(JSON.stringify(rows.map((r) => r.path)) === JSON.stringify(want_rows),
          'the rows are the .wem files of the tree, every one, by path');
    const by_path = new Map(rows.map((r) => [r.path, r]));
    let row_faults = 0;
    for (const p of placed) {
        const row = by_path.get(`${top}/${p.rel}`);
        if (!row) continue;
        const [, state, diagnostic] = want_row(p);
        const out = `${top}/${action_of.get(p.rel).out}`;
        const ok = row.state === state && (state === 'failed' ? row.detail === diagnostic
            : state === 'kept' ? row.detail === `${out}; ${kept_line(fs.readFileSync(path.join(tree, p.rel)))}`
            : row.detail.split('; ')[0] === out);
        if (!ok && row_faults++ < 5)
            console.log(`  row ${row.path}: ${JSON.stringify(row)}, --wav ${state} ${diagnostic} ${out}`);
    }
    check(row_faults === 0, `${row_faults} rows differ from --wav's plan, the native tool's status or diagnostic`);
    const summary = await page.$eval('#summary', (e) => e.textContent);
    phase(`page: ${summary}`);

    // The zip.
    check(await page.evaluate(() => document.body.dataset.zipName) === `${top}.zip`,
          'the zip is named after the folder given');
    const zip = fs.readFileSync(await zip_of(page));
    const entries = unzipSync(zip);
    const want_zip = [...tree_wav.tree.keys()].map((k) => `${top}/${k}`).sort();
    check(JSON.stringify(Object.keys(entries).sort()) === JSON.stringify(want_zip),
          `the zip holds exactly --wav's tree: ${Object.keys(entries).length} entries, ${want_zip.length} expected`);
    let zip_faults = 0;
    for (const [k, bytes] of tree_wav.tree) {
        const got = entries[`${top}/${k}`];
        if (got && !same(got, bytes)) zip_faults += 1;
    }
    check(zip_faults === 0, `${zip_faults} files in the zip differ from --wav's`);
    check(utf8_flags(zip), 'every zip entry with a non-ASCII name has the UTF-8 flag');

    // The list holds the rows in view, not thousands.
    const drawn = await rows_of(page, (trs) => trs.length);
    check(drawn > 0 && drawn < 100, `the list draws the rows in view: ${drawn} of ${rows.length}`);
    // "Failures only": the failed rows alone, as many as failed.
    await page.click('#only-failed');
    await page.evaluate(() => new Promise(requestAnimationFrame));
    const failed_rows = await rows_of(page, (trs) => trs.map((tr) => tr.classList.contains('failed')));
    const failing_count = rows.filter((r) => r.state === 'failed').length;
    check(failed_rows.length > 0 && failed_rows.every(Boolean) &&
          await page.$eval('#only-failed-count', (e) => Number(e.textContent)) === failing_count,
          `the filter shows the failures alone, ${failing_count} of them`);
    await page.click('#only-failed');
    // (The list takes its full height again on the next frame.)
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

    // One file's own download, a CJK name: its row scrolled into view.
    const cjk = placed.find((p) => p.rel.includes('声_') && converted_here(p) &&
                                   expected.get(p.name).wav.length > 44);
    const at_row = rows.findIndex((r) => r.path === `${top}/${cjk.rel}`);
    await page.evaluate((y) => { document.getElementById('list').scrollTop = y; }, at_row * 30);
    // (The list is drawn on the frame after the scroll.)
    const drawn_row = (want) => [...document.querySelectorAll('#body tr[data-n]')]
        .find((tr) => tr.querySelector('td.path').textContent === want)?.querySelector('a');
    await page.waitForFunction(drawn_row, { timeout: 10_000 }, `${top}/${cjk.rel}`).catch(async () =>
        console.log(`  not drawn: row ${at_row} of ${rows.length}, ${JSON.stringify(await page.evaluate(() =>
            [document.getElementById('list').scrollTop, ...[...document.querySelectorAll('#body tr[data-n]')].map((tr) => tr.querySelector('td.path').textContent)].slice(0, 4)))}`));
    const link = await page.evaluateHandle(drawn_row, `${top}/${cjk.rel}`);
    await link.click(); // a real click: a second download needs the user's gesture
    const one = await wait_for_file(path.join(downloads, path.posix.basename(action_of.get(cjk.rel).out)));
    check(same(one, expected.get(cjk.name).wav), `the download of ${cjk.rel} is the native output`);

    phase('zip and download checked');
    // --- 3. The module API -----------------------------------------------
    await module_api(page, 'Chromium');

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

    // The members' conversion in memory (convert_members(), which the page
    // runs on a container's members) on every input of the tree that --wav
    // converts, 64 to a call: the output of --wav byte for byte, the line
    // of a failure, the warnings of its loop points and markers.
    const as_members = placed.filter((p) => ['convert', 'pcm'].includes(action_of.get(p.rel).action));
    const got_members = await page.evaluate(async (list) => {
        const q = await import('/quillmere.mjs');
        const module = await q.compile(q.unpack_core_url);
        const hex = async (bytes) => [...new Uint8Array(await crypto.subtle.digest('SHA-256', bytes))]
            .map((x) => x.toString(16).padStart(2, '0')).join('');
        const members_at = (from) => Promise.all(list.slice(from, from + 64).map(async ([name, pcm]) => ({
            data: new Uint8Array(await (await fetch(`/corpus/${encodeURIComponent(name)}`)).arrayBuffer()), pcm })));
        const results = async (r, into) => {
            for (const o of r.outputs)
                into.push(o.line !== undefined ? { line: o.line }
                          : { warnings: o.warnings, wav: await hex(r.output.slice(o.at, o.at + o.size)) });
        };
        const out = [];
        for (let at = 0; at < list.length; at += 64) await results(await q.convert_members(module, await members_at(at)), out);
        // Two calls at once (they take turns, the first's output kept),
        // and none, in a fresh instance.
        const pair = await Promise.all([0, 64].map(members_at));
        const both = await Promise.all(pair.map((members) => q.convert_members(module, members)));
        const again = [];
        for (const r of both) await results(r, again);
        q.release_members(module);
        const none = await q.convert_members(module, []).then((r) => r.outputs.length, (e) => e.message);
        return { out, same: JSON.stringify(again) === JSON.stringify(out.slice(0, again.length)), none };
    }, as_members.map((p) => [p.name, action_of.get(p.rel).action === 'pcm']))
        .then(({ out, same, none }) => {
            check(same, 'two calls of convert_members() at once give what they give one after the other');
            check(none === 0, `convert_members() of no members, in a fresh instance: ${none}`);
            return out;
        });
    const member_wrong = as_members.filter((p, i) => {
        const { out } = action_of.get(p.rel);
        const line = failure_of(tree_wav, out);
        const warned = `warning: ${out}: `;
        const want = line !== null ? { line }
            : { warnings: tree_wav.lines.filter((l) => l.startsWith(warned)).map((l) => `warning: ${l.slice(warned.length)}`).join('\n'),
                wav: digest(tree_wav.tree.get(out)) };
        return JSON.stringify(got_members[i]) !== JSON.stringify(want);
    });
    check(member_wrong.length === 0 && got_members.length === as_members.length,
          `convert_members() gives --wav's outputs, lines and warnings: ${member_wrong.length} of ${as_members.length} differ` +
          (member_wrong.length ? ` (the first: ${member_wrong[0].name})` : ''));
    check(got_members.some((g) => g.line) && got_members.some((g) => g.warnings),
          'convert_members() was tried on inputs that fail and on inputs with warnings');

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
    const small = placed.find((p) => fs.statSync(path.join(tree, p.rel)).size <= 100 && converted_here(p));
    const large = placed.find((p) => fs.statSync(path.join(tree, p.rel)).size > 100 &&
                                     action_of.get(p.rel).action === 'convert');
    const files = await limited.$('#files');
    await files.uploadFile(path.join(tree, small.rel), path.join(tree, large.rel));
    await limited.waitForSelector('body[data-state="done"]', { timeout: 60_000 });
    const limit_rows = (await report_of(limited)).map((r) => [r.path, r.state, r.detail]);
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
    const drop_rows = await drop_files(dropped, [path.join(tree, 'bank'), path.join(tree, single.rel)]);
    const want_drop = placed.filter((p) => p.rel.startsWith('bank/') || p === single)
        .map((p) => want_row(p, '')).sort((a, b) => (a[0] < b[0] ? -1 : 1));
    check(JSON.stringify(drop_rows) === JSON.stringify(want_drop),
          `a dropped folder and file: ${drop_rows.length} rows, ${want_drop.length} expected, as the native tool's`);
    phase('drop checked');

    // --- 6. Banks and packages -------------------------------------------
    // A game from the native writer: packages and banks, members that
    // convert, fail, or hold other codecs, prefetch copies. --wav gives the
    // expected tree, its plan the expected rows.
    const game_wav = native_wav(game.dir);
    // A container's line, as --wav and -l give it.
    check(game.containers.filter((c) => c.full.status !== 0)
              .every((c) => game_wav.plan_lines.includes(`${path.join(game.dir, c.rel)}: ${c.full.diagnostic}`)),
          `--wav's plan gives a broken container the line of -l: ${game_wav.plan_lines.join(' | ')}`);
    const game_rows = planned_rows(game_wav, game.containers.map((c) => ({ rel: c.rel, failure: c.full.status !== 0 ? c.full.diagnostic : null })), 'game/');
    // (The game's readme.txt is text: a word list, it names nothing.)
    game_rows.push(['game/readme.txt', 'names', null]);
    const games = await browser.newPage();
    watch(games);
    const game_cdp = await games.createCDPSession();
    await game_cdp.send('Browser.setDownloadBehavior', {
        behavior: 'allow', downloadPath: downloads, eventsEnabled: true,
    });
    await games.goto(server.url);
    await games.waitForSelector('body[data-state="ready"]', { timeout: 60_000 });
    await (await games.$('#folder')).uploadFile(game.dir);
    await games.waitForSelector('body[data-state="done"]', { timeout: 300_000 });
    const game_report = await report_of(games);
    compare_rows(game_report, game_rows, 'banks and packages: a row for each container and each line of the plan, as --wav');
    // Each kept member says why: a prefetch copy holds only the start of a
    // sound (whatever its codec), the others name their codec; a skipped
    // prefetch copy names the whole sound.
    const action_at = new Map(game_wav.plan.map((r) => [`game/${r.out}`, r.action]));
    const kept_why = game_report.filter((r) => r.state === 'kept' || r.state === 'skipped')
        .map((r) => [r.path, r.state === 'kept' ? r.detail.split('; ')[1] : r.detail]);
    const why_ok = ([p, why]) => action_at.get(p) === 'keep-prefetch'
        ? why === 'holds only the start of a streamed sound (a prefetch copy), whose whole sound is not among these files'
        : action_at.get(p) === 'skip-prefetch'
            ? why === 'a prefetch copy, the whole sound is game/streamed/Streamed/sfx/7.wav'
            : /^codec 0x[0-9a-f]{4} \((Vorbis|Opus|XMA2?|unknown)\), neither IMA ADPCM \(0x0002\) nor 16-bit PCM, so it cannot be played here$/.test(why);
    check(kept_why.length > 0 && kept_why.every(why_ok) &&
          kept_why.filter(([p]) => /-prefetch$/.test(action_at.get(p))).length === 3,
          `each kept or skipped member says why, the three prefetch copies among them: ${JSON.stringify(kept_why.filter((k) => !why_ok(k)))}`);
    await compare_zip(games, game_wav.tree, 'game/', 'the game');

    // A bank and a package dropped on the page.
    const dropped_game = await browser.newPage();
    watch(dropped_game);
    await dropped_game.goto(server.url);
    await dropped_game.waitForSelector('body[data-state="ready"]', { timeout: 60_000 });
    const drop_game_rows = await drop_files(dropped_game,
        [path.join(game.dir, 'Sounds.pck'), path.join(game.dir, 'banks', 'Music Bank.bnk')]);
    const want_dropped = game_rows
        .filter(([p]) => p.startsWith('game/Sounds') || p.startsWith('game/banks/Music Bank'))
        .map(([p, s, d]) => [p.replace(/^game\/(banks\/)?/, ''), s, d]).sort(by_row);
    check(JSON.stringify([...drop_game_rows].sort(by_row)) === JSON.stringify(want_dropped),
          `a dropped bank and package: ${drop_game_rows.length} rows, ${want_dropped.length} expected`);

    // Names: the named game through the folder input, the native run given
    // the two names files beside the game (the info file inside it it
    // finds itself).
    const named_names = ['Voices.xml', 'banks.txt'].map((f) => path.join(named.dir, 'names', f));
    const named_wav = native_wav(named.dir, named_names.flatMap((f) => ['--names', f]));
    check(named_wav.status === 0 && named_wav.plan.some((r) => r.action === 'pcm') &&
          named_wav.plan.some((r) => r.action === 'skip-prefetch') && named_wav.plan.some((r) => r.action === 'keep-prefetch') &&
          [...named_wav.tree.keys()].some((k) => /[\u3040-\u30ff\uac00-\ud7af]/.test(k)),
          `the named game has PCM members, prefetch copies skipped and kept, CJK names: ${JSON.stringify(named_wav.plan.map((r) => [r.action, r.out]))}`);
    const named_top = path.basename(named.dir);
    const named_game_rows = [...planned_rows(named_wav, named.containers, `${named_top}/`),
                        ...['game/SoundbanksInfo.json', 'names/Voices.xml', 'names/banks.txt']
                            .map((f) => [`${named_top}/${f}`, 'names', null])];
    const namer_page = await browser.newPage();
    watch(namer_page);
    await (await namer_page.createCDPSession()).send('Browser.setDownloadBehavior', {
        behavior: 'allow', downloadPath: downloads, eventsEnabled: true });
    await namer_page.goto(server.url);
    await namer_page.waitForSelector('body[data-state="ready"]', { timeout: 60_000 });
    await (await namer_page.$('#folder')).uploadFile(named.dir);
    await namer_page.waitForSelector('body[data-state="done"]', { timeout: 300_000 });
    const named_report = await report_of(namer_page);
    compare_rows(named_report, named_game_rows, 'the named game: a row for each line of --wav --names\'s plan');
    const warnings = await namer_page.$$eval('#warnings-list li', (lis) => lis.map((li) => li.textContent));
    check(warnings.length > 0 && JSON.stringify(warnings) === JSON.stringify(named_wav.plan_lines.filter((l) => l.startsWith('warning: '))),
          `the page shows the warnings of --wav --names: ${JSON.stringify(warnings)}`);
    check(named_report.some((r) => r.state === 'skipped' && r.detail === `a prefetch copy, the whole sound is ${named_top}/game/loose/500.wav`),
          'a prefetch copy skipped for a loose .wem of its id names it');
    await compare_zip(namer_page, named_wav.tree, `${named_top}/`, 'the named game');

    // The same dropped (the game's folder and the two files beside it),
    // with a broken JSON and a broken XML file: each of those two gets its
    // line, the others name the rows as before.
    fs.writeFileSync(path.join(work, 'bad.json'), '{"SoundBanks": [}\n');
    fs.writeFileSync(path.join(work, 'bad.xml'), '<SoundBanksInfo>\n<SoundBanks><SoundBank>\n</SoundBanks>\n');
    const bad_json_line = spawnSync(native_unpack, ['-l', '--names', 'bad.json', path.join(named.dir, 'game', 'Sounds.bnk')],
                                    { cwd: work, encoding: 'utf8' }).stderr.replace(/\n$/, '');
    const errors_before_names = errors.length;
    const named_drop = await browser.newPage();
    watch(named_drop);
    await (await named_drop.createCDPSession()).send('Browser.setDownloadBehavior', {
        behavior: 'allow', downloadPath: downloads, eventsEnabled: true });
    await named_drop.goto(server.url);
    await named_drop.waitForSelector('body[data-state="ready"]', { timeout: 60_000 });
    const drop_named_game_rows = await drop_files(named_drop, [path.join(named.dir, 'game'), ...named_names,
                                                          path.join(work, 'bad.json'), path.join(work, 'bad.xml')]);
    const bad_xml = drop_named_game_rows.find(([p]) => p === 'bad.xml');
    check(/^bad\.xml:\d+: not well-formed XML: \S/.test(bad_xml?.[2] ?? ''), `a broken XML file gets its line: ${JSON.stringify(bad_xml)}`);
    const want_named_drop = [...named_game_rows.map(([p, st, d]) => [p.slice(named_top.length + 1).replace(/^names\//, ''), st, d]),
                             ['bad.json', 'failed', bad_json_line], ['bad.xml', 'failed', bad_xml?.[2]]].sort(by_row);
    check(JSON.stringify([...drop_named_game_rows].sort(by_row)) === JSON.stringify(want_named_drop),
          `the named game dropped with broken names files: ${JSON.stringify([...drop_named_game_rows].sort(by_row))}, expected ${JSON.stringify(want_named_drop)}`);
    await compare_zip(named_drop, named_wav.tree, '', 'the named game dropped');
    // (Chromium reports the inline style of its own page for a parse error
    // of a document that DOMParser made, which the policy blocks: of no
    // consequence, the element is never shown.)
    errors.splice(errors_before_names, errors.length - errors_before_names,
                  ...errors.slice(errors_before_names).filter((e) => !/directive 'style-src 'self''.*quillmere\.mjs$/s.test(e)));
    // (The pages above stay open: closing one would end the download
    // behaviour that its session set.)

    // unpack() and to_wav() of the module on the page, each container alone
    // with the three names files (the XML one read with the page's
    // DOMParser): every member's path, kind, action, output and name, the
    // warnings, and every output's bytes (converted, or kept) as
    // quillmere-unpack -l, -l --wav and --wav with the same names.
    const named_files = [path.join(named.dir, 'game', 'SoundbanksInfo.json'), ...named_names];
    const names_args = named_files.flatMap((f) => ['--names', f]);
    for (const rel of ['game/Voices.pck', 'game/Sounds.bnk']) {
        const file = path.join(named.dir, rel);
        const alone = native_wav(file, names_args);
        const want = module_tree(file, names_args);
        const got = await games.evaluate(async (rel, names) => {
            const q = await import('/quillmere.mjs');
            const blob = async (url) => (await fetch(url)).blob();
            const members = await q.unpack(await blob(`/named/${rel}`),
                                           { names: await Promise.all(names.map((n) => blob(`/named/${n}`))) });
            const hex = async (b) => [...new Uint8Array(await crypto.subtle.digest('SHA-256', await b.arrayBuffer()))]
                .map((x) => x.toString(16).padStart(2, '0')).join('');
            const outputs = {};
            for (const m of members) {
                if (m.action === 'convert' || m.action === 'pcm') {
                    const r = await (m.action === 'pcm' ? q.to_wav(m.blob) : q.convert(m.blob));
                    if (r.status === 0) outputs[m.output] = await hex(new Blob([r.wav]));
                } else if (m.action === 'keep' || m.action === 'keep-prefetch') {
                    outputs[m.output] = await hex(m.blob);
                }
            }
            return { tree: await Promise.all(members.map(async (m) => [m.path, m.kind, m.action, m.output, m.name, await hex(m.blob)])),
                     warnings: members.warnings, outputs };
        }, rel, ['game/SoundbanksInfo.json', 'names/Voices.xml', 'names/banks.txt']);
        check(JSON.stringify(got.tree) === JSON.stringify(want.tree),
              `unpack() of ${rel} with names: ${JSON.stringify(got.tree).slice(0, 400)}, expected ${JSON.stringify(want.tree).slice(0, 400)}`);
        check(JSON.stringify(got.warnings) === JSON.stringify(want.warnings),
              `unpack() of ${rel}: the warnings of -l --names: ${JSON.stringify(got.warnings)}`);
        const want_outputs = Object.fromEntries([...alone.tree].map(([k, b]) => [k, digest(b)]));
        check(JSON.stringify(Object.entries(got.outputs).sort()) === JSON.stringify(Object.entries(want_outputs).sort()),
              `unpack(), convert() and to_wav() of ${rel} give --wav --names's tree: ${JSON.stringify(got.outputs)}`);
    }
    phase('banks and packages on the page checked');

    // Putting sounds back (putback.mjs): the game and its edits through the
    // folder inputs and dropped, an edit that matches no member, files
    // chosen (a warning, a fault): the rows, lines and zip of the native
    // quillmere-repack; then repack() on the page.
    await putback_page(put, { page: games, kind: 'Chromium', check, downloads, give: give_putback, folders: true, drop: true,
                              wait_for_path, axe: (what) => axe(games, axe_source, `Chromium: ${what}`, check) });
    await putback_module(games, put, 'Chromium', check);
    phase('the put-back checked');

    // --- 7. The module as an npm package ---------------------------------
    const errors_before_apps = errors.length;
    // npm pack's tarball, installed into a scratch project (a copy, not a
    // link into the build tree), then used from Node.js (the package's
    // "node" export), from a page with an import map and from a module
    // Worker, and bundled into an app by Vite and by esbuild (the browser
    // export): the same app, whose every call must give the native tree
    // and bytes.
    const packed = execFileSync(opt.npm, ['pack', '--json', '--pack-destination', work],
                                { cwd: opt.package, encoding: 'utf8', env: npm_env });
    const [tarball] = JSON.parse(packed);
    const want_files = ['LICENSE', 'README.md', 'package.json', 'quillmere.d.ts', 'quillmere.mjs',
                        'quillmere_core.mjs', 'quillmere_core.wasm', 'quillmere_node.mjs',
                        'quillmere_repack_core.mjs', 'quillmere_repack_core.wasm',
                        'quillmere_unpack_core.mjs', 'quillmere_unpack_core.wasm', 'quillmere_worker.mjs'];
    check(JSON.stringify(tarball.files.map((f) => f.path).sort()) === JSON.stringify(want_files),
          `the tarball's files: ${tarball.files.map((f) => f.path).join(' ')}`);
    const scratch = path.join(work, 'scratch');
    fs.mkdirSync(scratch);
    fs.writeFileSync(path.join(scratch, 'package.json'),
                     JSON.stringify({ name: 'scratch', version: '1.0.0', private: true, type: 'module' }));
    // (Its dependency, saxes, and saxes' own, are there already, as the
    // build's npm ci installed them: npm takes them as they are, offline.)
    for (const dep of ['saxes', 'xmlchars'])
        fs.cpSync(path.join(opt['node-modules'], dep), path.join(scratch, 'node_modules', dep), { recursive: true });
    execFileSync(opt.npm, ['install', '--offline', '--no-audit', '--no-fund', '--loglevel=error',
                           path.join(work, tarball.filename)], { cwd: scratch, env: npm_env });
    const installed = path.join(scratch, 'node_modules', 'quillmere');
    check(fs.existsSync(installed) && !fs.lstatSync(installed).isSymbolicLink(),
          'the package is installed as files, not as a link');
    const installed_json = JSON.parse(fs.readFileSync(path.join(installed, 'package.json'), 'utf8'));
    check(!installed_json.private && installed_json.types === './quillmere.d.ts',
          'the package is not private and names its types');
    // The browser entry, and all it imports, must import nothing of Node's
    // own, so that a bundler for the browser takes it as it is.
    const node_imports = fs.readdirSync(installed).filter((f) => f.endsWith('.mjs') && f !== 'quillmere_node.mjs')
        .filter((f) => /\bimport\s*\(?\s*['"]node:|from\s*['"]node:/.test(fs.readFileSync(path.join(installed, f), 'utf8')));
    check(node_imports.length === 0, `modules for the browser that import Node's own: ${node_imports.join(' ')}`);

    // The types: a TypeScript consumer of the installed package.
    fs.writeFileSync(path.join(scratch, 'use.ts'), [
        "import { convert, unpack, to_wav, repack, set_asset_base, core_url, type Member, type ConvertResult, type WavResult, type RepackResult } from 'quillmere';",
        'export async function first(input: Blob, names: Blob[]): Promise<[Member, ConvertResult | WavResult] | null> {',
        "    set_asset_base('/quillmere/');",
        '    const href: string = core_url.href;',
        '    const members = await unpack(input, { names });',
        '    const warnings: string[] = members.warnings;',
        "    const m = members.find((m) => m.action === 'convert' || m.action === 'pcm');",
        "    if (!m || m.kind === 'prefetch' || href === '' || warnings.length > 9 || m.output === null) return null;",
        "    return [m, m.action === 'pcm' ? await to_wav(m.blob) : await convert(m.blob)];",
        '}',
        'export async function put_back(game: Map<string, Blob>, edits: Record<string, Uint8Array>): Promise<Map<string, Uint8Array> | string> {',
        "    const r: RepackResult = await repack(game, edits, { names: [], game_name: 'Audio', edits_name: 'mods/Audio' });",
        '    const changed: number = r.changes.filter((c) => c.new_size !== c.old_size).length;',
        "    return r.fault ?? (r.warnings.length + changed + r.plan.length >= 0 ? r.outputs : '');",
        '}', ''].join('\n'));
    const tsc = spawnSync(path.join(opt['node-modules'], '.bin', 'tsc'),
                          ['--noEmit', '--strict', '--module', 'nodenext', '--moduleResolution', 'nodenext',
                           '--target', 'es2022', '--lib', 'es2022,dom', 'use.ts'],
                          { cwd: scratch, encoding: 'utf8' });
    check(tsc.status === 0, `the types check: ${tsc.stdout}${tsc.stderr}`);

    // What every place must give: the native tree of each container, a
    // member's path, kind and digest; the native output of the tone; the
    // broken package's line.
    const container = (rel) => game.containers.find((c) => c.rel === rel).full;
    const tree_of = (rel, names = []) => module_tree(path.join(rel.startsWith('/') ? '' : game.dir, rel), names).tree;
    const broken = container('broken.pck');
    // The named game's package with its JSON info file and word list, its
    // bank with the XML one (in Node.js: the line that no XML is read
    // there), and the first 16-bit PCM member of the package through
    // to_wav().
    const voices = path.join(named.dir, 'game', 'Voices.pck'), sounds = path.join(named.dir, 'game', 'Sounds.bnk');
    const voices_names = [path.join(named.dir, 'game', 'SoundbanksInfo.json'), path.join(named.dir, 'names', 'banks.txt')];
    const voices_xml = path.join(named.dir, 'names', 'Voices.xml');
    const voices_wav = native_wav(voices);
    const pcm_out = voices_wav.plan.find((r) => r.action === 'pcm').out;
    const tone_wav = (() => {
        execFileSync(native_tool, [path.join(game.src, 'tone.wem'), path.join(work, 'tone.wav')]);
        return fs.readFileSync(path.join(work, 'tone.wav'));
    })();
    check(tree_of('streamed/Prefetch.bnk').filter(([, kind]) => kind === 'prefetch').length === 2 &&
          tree_of('streamed/Streamed.pck').some(([, kind, action]) => kind === 'prefetch' && action === 'skip-prefetch'),
          'the native listing has the fixture\'s prefetch copies, one skipped by --wav');
    // The app's results: each call settled, { value } or { error: its
    // line }. blob and bytes: the package's tree from a Blob and from
    // bytes; prefetch and streamed: the trees of the two banks with
    // prefetch copies (from Blobs); broken: a package that breaks a rule;
    // convert: the tone; named, xml and pcm: the named game's (above).
    const want_app = {
        blob: { value: tree_of('Sounds.pck') }, bytes: { value: tree_of('Sounds.pck') },
        prefetch: { value: tree_of('streamed/Prefetch.bnk') }, streamed: { value: tree_of('streamed/Streamed.pck') },
        broken: { error: broken.diagnostic }, convert: { value: [0, '', digest(tone_wav)] },
        named: { value: tree_of(voices, voices_names.flatMap((f) => ['--names', f])) },
        xml: { value: tree_of(sounds, ['--names', voices_xml]) },
        pcm: { value: [0, '', digest(voices_wav.tree.get(pcm_out))] },
        putback: { value: want_module(put).main },
    };
    // (Node.js reads XML with saxes: the same records as the page's DOMParser.)
    const want_node = want_app;
    const compare_app = (got, want, what) => {
        for (const key of Object.keys(want))
            check(JSON.stringify(got?.[key]) === JSON.stringify(want[key]),
                  `${what}: ${key} gives ${JSON.stringify(got?.[key])?.slice(0, 300)}, expected ${JSON.stringify(want[key]).slice(0, 300)}`);
    };

    // Node.js: the same calls, bytes and Blobs read into memory.
    fs.writeFileSync(path.join(scratch, 'check.mjs'), `
import { convert, unpack, to_wav, repack } from 'quillmere';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
// A folder's files by their paths under it: Blobs, or bytes.
const files_of = (root, blobs) => new Map(fs.readdirSync(root, { recursive: true }).sort()
    .filter((f) => fs.statSync(path.join(root, f)).isFile())
    .map((f) => [f.split(path.sep).join('/'), blobs ? new Blob([fs.readFileSync(path.join(root, f))]) : new Uint8Array(fs.readFileSync(path.join(root, f)))]));
const hex = async (blob) => crypto.createHash('sha256').update(new Uint8Array(await blob.arrayBuffer())).digest('hex');
const tree = (members) => Promise.all(members.map(async (m) => [m.path, m.kind, m.action, m.output, m.name, await hex(m.blob)]));
const settled = (promise) => promise.then((value) => ({ value }), (e) => ({ error: String(e?.message ?? e) }));
const [pck, prefetch, streamed, broken, tone, voices, sounds, json, words, xml] =
    process.argv.slice(2).map((f) => new Uint8Array(fs.readFileSync(f)));
const pcm = async () => {
    const m = (await unpack(voices)).find((m) => m.action === 'pcm');
    const r = await to_wav(m.blob);
    return [r.status, r.diagnostic, crypto.createHash('sha256').update(r.wav).digest('hex')];
};
console.log(JSON.stringify({
    blob: await settled(unpack(new Blob([pck])).then(tree)),
    bytes: await settled(unpack(pck).then(tree)),
    prefetch: await settled(unpack(new Blob([prefetch])).then(tree)),
    streamed: await settled(unpack(streamed).then(tree)),
    broken: await settled(unpack(broken)),
    named: await settled(unpack(new Blob([voices]), { names: [new Blob([json]), words] }).then(tree)),
    xml: await settled(unpack(sounds, { names: [xml] }).then(tree)),
    pcm: await settled(pcm()),
    convert: await settled(convert(tone).then((r) => [r.status, r.diagnostic, crypto.createHash('sha256').update(r.wav).digest('hex')])),
    hostile: await Promise.all(fs.readdirSync('hostile').sort((a, b) => a - b).map((f) =>
        settled(unpack(sounds, { names: [new Uint8Array(fs.readFileSync('hostile/' + f))] }).then(tree)))),
    putback: await settled(repack(files_of(process.env.PUTBACK + '/game', false), files_of(process.env.PUTBACK + '/edits', true))
        .then(async (r) => [r.status, r.fault, r.plan, r.warnings, [...r.outputs].map(([p, b]) => [p, crypto.createHash('sha256').update(b).digest('hex')])])),
}));
`);
    // The XML cases of the names tests, hostile files among them, as names
    // of the named game's bank: in Node.js (saxes) each must give what the
    // page (DOMParser) gives: the same tree, or the same line (for a
    // document that is not well-formed, the same file and line: the
    // parsers word the fault each their own way).
    const laughs = '<?xml version="1.0"?>\n<!DOCTYPE lolz [\n<!ENTITY lol "lol">\n' +
        '<!ENTITY lol2 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">\n' +
        '<!ENTITY lol3 "&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;">\n]>\n<SoundBanksInfo>&lol3;</SoundBanksInfo>\n';
    const hostile_xml = [
        '<SoundBanksInfo>\n<File Id="1">\n</SoundBanksInfo>\n',
        Buffer.from('<SoundBanksInfo><File Id="1"><ShortName>caf\xE9</ShortName>', 'latin1'),
        '<?xml version="1.0" encoding="ISO-8859-1"?>\n<a/>',
        '<a>\n<File Id="12x"><ShortName>a</ShortName></File></a>',
        '<a><File Id=""/></a>',
        '<a><File Id="18446744073709551616"><ShortName>a</ShortName></File></a>',
        '<a><SoundBank Id="4294967296"><ShortName>a</ShortName></SoundBank></a>',
        '<a><SoundBank Id=" 1"/></a>',
        laughs,
        '<!DOCTYPE a SYSTEM "file:///etc/passwd"><a>&x;</a>',
        '<a>&lol;</a>',
        '<SoundBanksInfo><File',
        '<a/><b/>',
        `${'<a>'.repeat(300)}${'</a>'.repeat(300)}`,
        `<a><!--${'c'.repeat(3 << 20)}--></a>`,
        `<a><File Id="1"><ShortName>${'n'.repeat(1100000)}</ShortName></File></a>`,
        '<a><File Id="21"><ShortName>Out<File Id="23"><ShortName>In.wav</ShortName><File Id="22"/></File>side.wav</ShortName></File></a>',
        '<a><File Id="120"><ShortName>Voice\\a &amp; b &#x3042;.wav</ShortName><Language>SFX</Language></File>' +
            '<File Id="121" ShortName="Voice\\at&#9;tr.wav"/><File><![CDATA[x]]></File></a>',
    ];
    fs.mkdirSync(path.join(scratch, 'hostile'));
    hostile_xml.forEach((x, i) => fs.writeFileSync(path.join(scratch, 'hostile', String(i)), x));
    const in_node = spawnSync(process.execPath, ['check.mjs', ...['Sounds.pck', 'streamed/Prefetch.bnk', 'streamed/Streamed.pck',
                                                                   'broken.pck'].map((f) => path.join(game.dir, f)),
                                                 path.join(game.src, 'tone.wem'), voices, sounds, ...voices_names, voices_xml],
                              { cwd: scratch, encoding: 'utf8', env: { ...process.env, PUTBACK: put.main } });
    let node_out = null;
    try { node_out = JSON.parse(in_node.stdout); } catch { /* checked below */ }
    if (check(node_out !== null, `the module under Node.js: ${in_node.stdout}${in_node.stderr}`))
        compare_app(node_out, want_node, 'the installed package under Node.js');
    const on_page = await games.evaluate(async (texts) => {
        const q = await import('/quillmere.mjs');
        const sounds = new Uint8Array(await (await fetch('/named/game/Sounds.bnk')).arrayBuffer());
        const hex = async (blob) => [...new Uint8Array(await crypto.subtle.digest('SHA-256', await blob.arrayBuffer()))]
            .map((b) => b.toString(16).padStart(2, '0')).join('');
        const out = [];
        for (const t of texts) {
            const bytes = typeof t === 'string' ? new TextEncoder().encode(t) : new Uint8Array(t);
            out.push(await q.unpack(sounds, { names: [bytes] })
                .then(async (ms) => ({ value: await Promise.all(ms.map(async (m) => [m.path, m.kind, m.action, m.output, m.name, await hex(m.blob)])) }),
                      (e) => ({ error: String(e?.message ?? e) })));
        }
        return out;
    }, hostile_xml.map((x) => (typeof x === 'string' ? x : [...x])));
    const same_fault = (a, b) => JSON.stringify(a) === JSON.stringify(b) ||
        (a?.error && b?.error && /^names\[0\](:\d+)?: not well-formed XML: \S/.test(a.error) &&
         a.error.split(' not well-formed XML: ')[0] === b.error.split(' not well-formed XML: ')[0] &&
         b.error.includes(': not well-formed XML: '));
    const unlike = hostile_xml.map((x, i) => i).filter((i) => !same_fault(node_out?.hostile?.[i], on_page[i]));
    check(node_out?.hostile?.length === hostile_xml.length && unlike.length === 0,
          `the names tests' XML cases in Node.js (saxes) as on the page (DOMParser): ${unlike.map((i) =>
              `case ${i}: Node.js ${JSON.stringify(node_out?.hostile?.[i])?.slice(0, 200)}, the page ${JSON.stringify(on_page[i]).slice(0, 200)}`).join('; ')}`);
    // (Chromium reports the inline style of its own page for each parse
    // error of a document that DOMParser made, as above.)
    errors.splice(errors_before_apps, errors.length - errors_before_apps,
                  ...errors.slice(errors_before_apps).filter((e) => !/directive 'style-src 'self''.*quillmere\.mjs$/s.test(e)));
    check(on_page.filter((r) => r.error?.includes('a DOCTYPE: document type declarations are refused')).length === 2,
          `both DOCTYPEs are refused: ${JSON.stringify(on_page.map((r) => r.error ?? 'read'))}`);

    // The app, as a web tool would write it: the same calls in the browser
    // (a Blob on the page: in the module's own Worker; bytes: here).
    // ?assets=FOLDER: set_asset_base(FOLDER) first.
    fs.writeFileSync(path.join(scratch, 'app.mjs'), `
import { unpack, convert, to_wav, repack, set_asset_base } from 'quillmere';
const assets = new URLSearchParams(location.search).get('assets');
const putback_files = ${JSON.stringify(manifest(put).main)};
const files_of = async (base, paths) => new Map(await Promise.all(paths.map(async (p) => [p, await blob_of(base + '/' + p)])));
if (assets !== null) set_asset_base(assets);
const hex = async (blob) => [...new Uint8Array(await crypto.subtle.digest('SHA-256', await blob.arrayBuffer()))]
    .map((b) => b.toString(16).padStart(2, '0')).join('');
const tree = (members) => Promise.all(members.map(async (m) => [m.path, m.kind, m.action, m.output, m.name, await hex(m.blob)]));
const settled = (promise) => promise.then((value) => ({ value }), (e) => ({ error: String(e?.message ?? e) }));
const blob_of = async (url) => (await fetch(url)).blob();
const bytes_of = async (url) => new Uint8Array(await (await blob_of(url)).arrayBuffer());
const pcm = async () => {
    const m = (await unpack(await bytes_of('/named/game/Voices.pck'))).find((m) => m.action === 'pcm');
    const r = await to_wav(m.blob);
    return [r.status, r.diagnostic, await hex(new Blob([r.wav]))];
};
window.checked = (async () => {
    const pck = await blob_of('/game/Sounds.pck');
    return {
        blob: await settled(unpack(pck).then(tree)),
        bytes: await settled(unpack(new Uint8Array(await pck.arrayBuffer())).then(tree)),
        prefetch: await settled(unpack(await blob_of('/game/streamed/Prefetch.bnk')).then(tree)),
        streamed: await settled(unpack(await blob_of('/game/streamed/Streamed.pck')).then(tree)),
        broken: await settled(unpack(await blob_of('/game/broken.pck'))),
        convert: await settled(convert(await blob_of('/gamesrc/tone.wem'))
            .then(async (r) => [r.status, r.diagnostic, await hex(new Blob([r.wav]))])),
        named: await settled(unpack(await blob_of('/named/game/Voices.pck'), { names: [
            await blob_of('/named/game/SoundbanksInfo.json'), await blob_of('/named/names/banks.txt')] }).then(tree)),
        xml: await settled(unpack(await bytes_of('/named/game/Sounds.bnk'),
                                  { names: [await blob_of('/named/names/Voices.xml')] }).then(tree)),
        pcm: await settled(pcm()),
        putback: await settled(repack(await files_of('/putback/main/game', putback_files.game),
                                      await files_of('/putback/main/edits', putback_files.edits))
            .then(async (r) => [r.status, r.fault, r.plan, r.warnings,
                                await Promise.all([...r.outputs].map(async ([p, b]) => [p, await hex(new Blob([b]))]))])),
    };
})();
`);
    const html = (script, head = '') => `<!doctype html><meta charset="utf-8"><link rel="icon" href="data:,">${head}
<script type="module" src="${script}"></script>\n`;
    const run_app = async (url) => {
        const app = await browser.newPage();
        watch(app);
        await app.goto(`${server.url}${url}`);
        const got = await app.evaluate(() => window.checked);
        await app.close();
        return got;
    };

    // Unbundled: the package found by its name through an import map; and
    // unpack() in a module Worker of the app's own, whose module can then
    // be told of a folder without the files.
    fs.writeFileSync(path.join(scratch, 'index.html'),
                     html('./app.mjs', '<script type="importmap">{"imports": {"quillmere": "./node_modules/quillmere/quillmere.mjs"}}</script>'));
    compare_app(await run_app('scratch/index.html'), want_app, 'the installed package on a page (import map)');
    fs.writeFileSync(path.join(scratch, 'worker.mjs'), `
import { unpack, set_asset_base } from './node_modules/quillmere/quillmere.mjs';
self.onmessage = async ({ data }) => {
    if (data.assets) set_asset_base(data.assets);
    try {
        const members = await unpack(data.input);
        self.postMessage(await Promise.all(members.map(async (m) => [m.path, m.kind, m.action, m.output, m.name,
            [...new Uint8Array(await crypto.subtle.digest('SHA-256', await m.blob.arrayBuffer()))]
                .map((b) => b.toString(16).padStart(2, '0')).join('')])));
    } catch (e) {
        self.postMessage({ error: e.message });
    }
};
`);
    const worker_page = await browser.newPage();
    watch(worker_page);
    await worker_page.goto(`${server.url}scratch/index.html`);
    const in_worker = await worker_page.evaluate(async () => {
        const ask = (message) => new Promise((resolve) => {
            const worker = new Worker('./worker.mjs', { type: 'module' });
            worker.onmessage = (e) => {
                worker.terminate();
                resolve(e.data);
            };
            worker.postMessage(message);
        });
        const pck = await (await fetch('/game/Sounds.pck')).blob();
        const bnk = await (await fetch('/game/streamed/Prefetch.bnk')).blob();
        return [await ask({ input: pck }), await ask({ input: bnk }), await ask({ input: bnk, assets: '/nowhere/' })];
    });
    await worker_page.close();
    check(JSON.stringify(in_worker.slice(0, 2)) === JSON.stringify([tree_of('Sounds.pck'), tree_of('streamed/Prefetch.bnk')]),
          `the installed package's unpack() in a module Worker gives the native trees: ${JSON.stringify(in_worker).slice(0, 300)}`);
    check(in_worker[2]?.error === `quillmere: cannot load ${server.url}nowhere/quillmere_unpack_core.wasm: HTTP 404`,
          `in a Worker, a .wasm that is not there is named: ${JSON.stringify(in_worker[2])}`);

    // Bundled by Vite: nothing to set, the files found through their URLs.
    // (Its base: where the test's server serves the app.)
    const bundlers = path.join(opt['node-modules'], '.bin');
    const vite_root = path.join(scratch, 'vite');
    fs.mkdirSync(vite_root);
    fs.writeFileSync(path.join(vite_root, 'index.html'), html('../app.mjs'));
    const vite = spawnSync(path.join(bundlers, 'vite'), ['build', '--base', '/scratch/vite/dist/', '--logLevel', 'warn'],
                           { cwd: vite_root, encoding: 'utf8' });
    if (check(vite.status === 0, `vite build: ${vite.stdout}${vite.stderr}`))
        compare_app(await run_app('scratch/vite/dist/index.html'), want_app, 'the app bundled by Vite');

    // Bundled by webpack 5 and by rollup, as the package's README says:
    // each recipe (its config file and its commands) run as it stands in a
    // folder of its own holding the app, with the bundlers of the build
    // tree (linked into the scratch project, where the configs find them).
    const readme_text = fs.readFileSync(path.join(installed, 'README.md'), 'utf8');
    const block = (lang, word) => [...readme_text.matchAll(new RegExp('```' + lang + '\n([\\s\\S]*?)```', 'g'))]
        .map((m) => m[1]).find((b) => b.includes(word)) ?? '';
    for (const dep of ['webpack', 'webpack-cli', 'rollup', '@rollup', '@web'])
        if (!fs.existsSync(path.join(scratch, 'node_modules', dep)))
            fs.symlinkSync(path.join(opt['node-modules'], dep), path.join(scratch, 'node_modules', dep));
    const recipe_app = (name, config_word, run_word) => {
        // (A project of its own: the app, the package installed (a copy:
        // the recipe copies from it by relative paths), the others linked.)
        const root = path.join(scratch, name);
        fs.mkdirSync(path.join(root, 'node_modules'), { recursive: true });
        fs.copyFileSync(path.join(scratch, 'app.mjs'), path.join(root, 'app.mjs'));
        for (const dep of fs.readdirSync(path.join(scratch, 'node_modules'))) {
            if (dep.startsWith('.')) continue;
            if (dep === 'quillmere') fs.cpSync(installed, path.join(root, 'node_modules', dep), { recursive: true });
            else fs.symlinkSync(fs.realpathSync(path.join(scratch, 'node_modules', dep)), path.join(root, 'node_modules', dep));
        }
        const config = block('js', config_word);
        const file = /^\/\/ (\S+)\n/.exec(config)?.[1];
        if (file) fs.writeFileSync(path.join(root, file), config);
        const commands = block('sh', run_word);
        const built = spawnSync('bash', ['-euc', commands.replace(/^npx /gm, '')], {
            cwd: root, encoding: 'utf8', env: { ...process.env, PATH: `${bundlers}:${process.env.PATH}` } });
        return { root, ok: Boolean(file) && built.status === 0, log: `${built.stdout}${built.stderr}` };
    };
    const webpacked = recipe_app('webpack', 'webpack.config', 'webpack --config');
    if (check(webpacked.ok && fs.existsSync(path.join(webpacked.root, 'dist', 'main.js')),
              `the README's webpack recipe: ${webpacked.log}`)) {
        fs.writeFileSync(path.join(webpacked.root, 'dist', 'index.html'), html('./main.js'));
        compare_app(await run_app('scratch/webpack/dist/index.html'), want_app, 'the app bundled by webpack');
    }
    const rolled = recipe_app('rollup', 'rollup.config', 'rollup -c');
    if (check(rolled.ok && fs.existsSync(path.join(rolled.root, 'dist', 'app.js')),
              `the README's rollup recipe: ${rolled.log}`)) {
        fs.writeFileSync(path.join(rolled.root, 'dist', 'index.html'), html('./app.js'));
        compare_app(await run_app('scratch/rollup/dist/index.html'), want_app, 'the app bundled by rollup');
        // Without the modules the recipe copies: unpack() of a Blob rejects
        // with the line that names the URL that failed, the first module
        // that the copied Worker's script imports.
        fs.rmSync(path.join(rolled.root, 'dist', 'assets', 'quillmere.mjs'));
        const line = `quillmere: cannot load ${server.url}scratch/rollup/dist/assets/quillmere.mjs: HTTP 404`;
        const want = { ...want_app };
        for (const key of ['blob', 'prefetch', 'streamed', 'broken', 'named', 'putback']) want[key] = { error: line };
        compare_app(await run_app('scratch/rollup/dist/index.html'), want, 'rollup without the Worker\'s modules copied');
    }

    // Bundled by esbuild, as the package's README says: its recipe run as
    // it stands (the bundlers from the build tree for npx), the files it
    // copies used from their folder (set_asset_base) and from beside the
    // bundle. Then, for each of those files, a folder without it: the
    // calls that need it reject with the line that names it, the others
    // give what they should.
    const readme = fs.readFileSync(path.join(installed, 'README.md'), 'utf8');
    const recipe = [...readme.matchAll(/```sh\n([\s\S]*?)```/g)].map((m) => m[1]).find((b) => b.includes('esbuild'));
    const listed = /cp ([^]*?) \.\.\/\.\.\/dist\/quillmere\//.exec(recipe ?? '')?.[1].split(/[\s\\]+/).filter(Boolean) ?? [];
    const built = spawnSync('bash', ['-euc', recipe.replace(/^npx /gm, '')], {
        cwd: scratch, encoding: 'utf8', env: { ...process.env, PATH: `${bundlers}:${process.env.PATH}` } });
    const dist = path.join(scratch, 'dist');
    if (check(built.status === 0 && listed.length > 0 && fs.existsSync(path.join(dist, 'app.js')),
              `the README's esbuild recipe: ${built.stdout}${built.stderr}`)) {
        fs.writeFileSync(path.join(dist, 'index.html'), html('./app.js'));
        compare_app(await run_app('scratch/dist/index.html?assets=quillmere/'), want_app,
                    'the app bundled by esbuild, set_asset_base() to the files the README copies');
        for (const f of listed) fs.copyFileSync(path.join(dist, 'quillmere', f), path.join(dist, f));
        compare_app(await run_app('scratch/dist/index.html'), want_app,
                    'the app bundled by esbuild, the files the README lists beside it');
        // Which calls need which file: convert() its core; unpack() and
        // repack() theirs; unpack() and repack() of a Blob on the page, the
        // Worker's modules too.
        const needs = { 'quillmere_core.wasm': ['convert'],
                        'quillmere_unpack_core.wasm': ['blob', 'bytes', 'prefetch', 'streamed', 'broken', 'named', 'xml', 'pcm'],
                        'quillmere_repack_core.wasm': ['putback'] };
        for (const f of listed) {
            const folder = `without-${f}`;
            fs.mkdirSync(path.join(dist, folder));
            for (const g of listed.filter((g) => g !== f))
                fs.copyFileSync(path.join(dist, 'quillmere', g), path.join(dist, folder, g));
            const line = `quillmere: cannot load ${server.url}scratch/dist/${folder}/${f}: HTTP 404`;
            const want = { ...want_app };
            for (const key of needs[f] ?? ['blob', 'prefetch', 'streamed', 'broken', 'named', 'putback']) want[key] = { error: line };
            compare_app(await run_app(`scratch/dist/index.html?assets=${folder}/`), want, `esbuild, no ${f}`);
        }
        check(JSON.stringify([...listed].sort()) === JSON.stringify(want_files.filter((f) => /^quillmere(_core|_unpack_core|_repack_core|_worker)?\.(mjs|wasm)$/.test(f))),
              `the README's esbuild recipe copies the module's eight files: ${listed.join(' ')}`);
    }
    // (The browser reports each file that was not there, as it should.)
    errors.splice(errors_before_apps, errors.length - errors_before_apps,
                  ...errors.slice(errors_before_apps).filter((e) => !/\/(scratch\/dist\/without-|nowhere\/|scratch\/rollup\/dist\/assets\/quillmere\.mjs)/.test(e)));
    phase('the npm package checked in Node.js, in the browser and bundled by Vite, webpack, rollup and esbuild');

    // --- 8. Names, extractors, counts and the failures list --------------
    // Two inputs that give one output (a.wem and a.WEM in one folder) are
    // kept under distinct names, and the row, the zip and the list agree;
    // the zip's names come back right from unzip and 7z; the failures can
    // be copied and saved, a line each; counts read right.
    const names_dir = path.join(work, 'names');
    const good_one = placed.find((p) => converted_here(p) && expected.get(p.name).wav.length > 44);
    const good_two = placed.find((p) => p !== good_one && converted_here(p) && expected.get(p.name).wav.length > 44);
    const bad_one = placed.find((p) => action_of.get(p.rel).action === 'convert' && expected.get(p.name).status !== 0);
    const no_data = placed.find((p) => converted_here(p) && expected.get(p.name).wav.length === 0);
    const named_inputs = [['a.wem', good_one], ['a.WEM', good_two], ['日本語 フォルダ/효과음 1.wem', good_one],
                   ['broken [1].wem', bad_one], ['empty.wem', no_data]];
    for (const [name, p] of named_inputs) {
        fs.mkdirSync(path.dirname(path.join(names_dir, name)), { recursive: true });
        fs.copyFileSync(path.join(corpus, p.name), path.join(names_dir, name));
    }
    // (A .txt that is not text: no word list, skipped.)
    fs.writeFileSync(path.join(names_dir, 'notes.txt'), 'not\0audio\n');
    const namer = await browser.newPage();
    watch(namer);
    await namer.goto(`${server.url}index.html?limit=12abc`);
    await namer.waitForSelector('body[data-state="ready"]', { timeout: 60_000 });
    const ready_line = await namer.$eval('#ready', (e) => e.textContent);
    check(ready_line.includes('?limit=12abc is not a size in bytes'), `a ?limit= that is not a size gets a line: ${ready_line}`);
    await (await namer.$('#folder')).uploadFile(names_dir);
    await namer.waitForSelector('body[data-state="done"]', { timeout: 60_000 });
    const named_rows = await report_of(namer);
    const second = named_rows.find((r) => r.path === 'names/a.wem' || r.path === 'names/a.WEM' ? r.detail.includes('(2)') : false);
    check(second && second.detail.startsWith('names/a (2).wav; saved as a (2).wav: names/'),
          `the second of two inputs with one output is kept under a distinct name, and says so: ${JSON.stringify(named_rows)}`);
    const empty_row = named_rows.find((r) => r.path === 'names/empty.wem');
    check(empty_row?.state === 'done' && empty_row.detail.includes('no "data" chunk'),
          `a conversion with no "data" chunk says so: ${JSON.stringify(empty_row)}`);
    const named_summary = await namer.$eval('#summary', (e) => e.textContent);
    check(named_summary.includes('; 1 failed; 1 other file skipped'), `counts read right: ${named_summary}`);
    check(await namer.$eval('#skipped-list', (e) => e.textContent) === 'names/notes.txt',
          'the skipped file can be seen by name');
    const want_failures = `names/broken [1].wem: ${expected.get(bad_one.name).diagnostic}\n`;
    await browser.defaultBrowserContext().overridePermissions(server.url, ['clipboard-read', 'clipboard-write', 'clipboard-sanitized-write']);
    await namer.click('#copy-failed');
    const copied = await namer.evaluate(() => navigator.clipboard.readText());
    check(copied === want_failures, `the failures copied, a line each: ${JSON.stringify(copied)}`);
    fs.rmSync(path.join(downloads, 'quillmere-failures.txt'), { force: true });
    await namer.click('#save-failed');
    const saved_failures = (await wait_for_file(path.join(downloads, 'quillmere-failures.txt'))).toString('utf8');
    check(saved_failures === want_failures, `the failures saved as text: ${JSON.stringify(saved_failures)}`);
    // The zip, by Info-ZIP's unzip and by 7-Zip: every name and byte.
    const named_zip = await zip_of(namer);
    const want_named = new Map(named_rows.filter((r) => r.state === 'done')
        .map((r) => [r.detail.split('; ')[0], expected.get(named_inputs.find(([n]) => `names/${n}` === r.path)[1].name).wav]));
    check(want_named.size === 4, `four converted files under four names: ${[...want_named.keys()].join(' | ')}`);
    for (const [tool, args] of [['unzip', ['-q']], ['7z', ['x', '-y', '-bso0', '-bsp0']]]) {
        const into = path.join(work, `extracted-${tool}`);
        fs.mkdirSync(into);
        const r = tool === 'unzip'
            ? spawnSync('unzip', [...args, named_zip, '-d', into], { env: { ...process.env, LC_ALL: 'C.UTF-8' } })
            : spawnSync('7z', [...args, `-o${into}`, named_zip], { env: { ...process.env, LC_ALL: 'C.UTF-8' } });
        if (r.error?.code === 'ENOENT') {
            check(false, `${tool} is not installed`);
            continue;
        }
        const got = fs.readdirSync(into, { recursive: true }).filter((f) => fs.statSync(path.join(into, f)).isFile())
            .map((f) => f.split(path.sep).join('/')).sort();
        check(r.status === 0 && JSON.stringify(got) === JSON.stringify([...want_named.keys()].sort()),
              `${tool} extracts the zip's names as they are: ${got.join(' | ')} ${r.stderr}`);
        check([...want_named].every(([p, b]) => fs.existsSync(path.join(into, p)) && same(fs.readFileSync(path.join(into, p)), b)),
              `${tool} extracts the native bytes`);
    }
    // A quota smaller than an output (the DevTools protocol's override):
    // the file gets its line, is counted as too large, and nothing of it is
    // offered.
    const tight = await browser.newPage();
    watch(tight);
    await tight.goto(server.url);
    await tight.waitForSelector('body[data-state="ready"]', { timeout: 60_000 });
    const big_one = placed.filter((p) => expected.get(p.name).status === 0)
        .sort((a, b) => expected.get(b.name).wav.length - expected.get(a.name).wav.length)[0];
    const tight_cdp = await tight.createCDPSession();
    const used = await tight.evaluate(async () => (await navigator.storage.estimate()).usage);
    await tight_cdp.send('Storage.overrideQuotaForOrigin', {
        origin: server.url.replace(/\/$/, ''), quotaSize: used + Math.floor(expected.get(big_one.name).wav.length / 2) });
    await (await tight.$('#files')).uploadFile(path.join(tree, big_one.rel));
    await tight.waitForSelector('body[data-state="done"]', { timeout: 60_000 });
    const tight_rows = await report_of(tight);
    const tight_summary = await tight.$eval('#summary', (e) => e.textContent);
    check(tight_rows.length === 1 && tight_rows[0].state === 'too large' &&
          tight_rows[0].detail.startsWith('too large for the storage this browser grants') &&
          tight_summary.includes('1 too large') && !tight_summary.includes('failed') &&
          await tight.$eval('#zip', (b) => b.disabled),
          `an output larger than the storage granted: one line, counted apart, nothing offered: ${JSON.stringify(tight_rows)} ${tight_summary}`);
    await tight_cdp.send('Storage.overrideQuotaForOrigin', { origin: server.url.replace(/\/$/, '') });
    await tight.close();
    phase('names, extractors, the failures list and the storage line checked');

    // --- 9. Two batches, every output against the native tool's ----------
    // 1000 two-second stereo files, and a package of 10,000 members (about
    // 10 ms of sound each) and three long streams; no task on the page's
    // main thread may last over 100 ms while the package runs. (Choosing
    // 1000 files is itself a task of about a quarter of a second in
    // Chromium, page or no page: that batch's long tasks are only shown.)
    const batches = path.join(work, 'batches');
    execFileSync(path.join(opt.native, 'make_inputs'), [path.join(batches, 'short'), '2', '2', '1000']);
    const stereo_dir = path.join(batches, 'stereo');
    fs.mkdirSync(stereo_dir);
    for (const f of fs.readdirSync(path.join(batches, 'short', 'short')))
        if (!f.endsWith('_ima.wav')) fs.renameSync(path.join(batches, 'short', 'short', f), path.join(stereo_dir, f));
    const package_dir = path.join(batches, 'package');
    fs.mkdirSync(package_dir);
    execFileSync(path.join(opt.native, 'make_package'), [path.join(package_dir, 'game.pck'), '10000', '340', '3', '4800000']);
    // The native outputs' digests, by the path the page gives each.
    const native_digests = new Map();
    const scratch_wav = path.join(batches, 'native.wav');
    for (const f of fs.readdirSync(stereo_dir).sort()) {
        execFileSync(native_tool, [path.join(stereo_dir, f), scratch_wav]);
        native_digests.set(`stereo/${f.replace(/\.wem$/, '.wav')}`, digest(fs.readFileSync(scratch_wav)));
    }
    const native_tree = path.join(batches, 'unpacked');
    execFileSync(native_unpack, [path.join(package_dir, 'game.pck'), native_tree]);
    const listing = execFileSync(native_unpack, ['-l', path.join(package_dir, 'game.pck')], { encoding: 'utf8', maxBuffer: 1 << 26 });
    const members_10k = listing.split('\n').filter(Boolean).map((l) => l.split('\t'));
    const plan_10k = execFileSync(native_unpack, ['-l', '--wav', path.join(package_dir, 'game.pck')], { encoding: 'utf8', maxBuffer: 1 << 26 })
        .split('\n').filter(Boolean);
    // (One process a member, as the batch recipes run it, on every core.)
    const to_convert = members_10k.filter((f) => f[5] === '0x0002').map((f) => path.join(native_tree, f[6]));
    fs.writeFileSync(path.join(batches, 'list'), to_convert.join('\0'));
    execFileSync('sh', ['-c', `xargs -0 -P ${os.cpus().length} -n 1 sh -c 'exec "$0" "$1" "\${1%.wem}.wav"' "${native_tool}" < "${path.join(batches, 'list')}"`]);
    for (const f of members_10k)
        if (f[5] === '0x0002')
            native_digests.set(`package/game/${f[6].replace(/\.wem$/, '.wav')}`,
                               digest(fs.readFileSync(path.join(native_tree, f[6].replace(/\.wem$/, '.wav')))));
    phase(`batches: 1000 stereo files, a package of ${members_10k.length} members, ${native_digests.size} native outputs`);

    for (const [label, dir, count] of [['1000 stereo files', stereo_dir, 1000], ['the package', package_dir, plan_10k.length + 1]]) {
        const runner = await browser.newPage();
        watch(runner);
        await runner.goto(server.url);
        await runner.waitForSelector('body[data-state="ready"]', { timeout: 60_000 });
        await runner.evaluate(() => {
            window.long_tasks = [];
            new PerformanceObserver((list) => window.long_tasks.push(...list.getEntries().map((e) => e.duration)))
                .observe({ type: 'longtask', buffered: false });
        });
        await (await runner.$('#folder')).uploadFile(dir);
        try {
            await runner.waitForSelector('body[data-state="done"]', { timeout: 600_000 });
        } catch (e) {
            const state = await runner.evaluate(() => JSON.stringify({ ...document.body.dataset,
                status: document.getElementById('status')?.textContent })).catch((f) => String(f));
            throw new Error(`${label}: never done (${e.message}); the page: ${state}; its errors: ${JSON.stringify(errors)}`);
        }
        const long = await runner.evaluate(() => window.long_tasks);
        const long_line = `${label}: ${long.length} tasks over 50 ms on the main thread, the longest ${Math.max(0, ...long).toFixed(0)} ms`;
        if (label === 'the package') check(long.every((d) => d <= 100), `${long_line} (at most 100 ms)`);
        else console.log(`  ${long_line}`);
        const report = await report_of(runner);
        check(report.length === count, `${label}: ${report.length} rows for ${count} files`);
        const zip_path = await zip_of(runner);
        const entries = unzipSync(fs.readFileSync(zip_path));
        const converted = Object.keys(entries).filter((p) => p.endsWith('.wav'));
        const wrong = converted.filter((p) => native_digests.get(p) !== digest(entries[p]));
        const want_count = [...native_digests.keys()].filter((p) => p.startsWith(label === 'the package' ? 'package/' : 'stereo/')).length;
        check(converted.length === want_count && wrong.length === 0,
              `${label}: ${converted.length} outputs in the zip, ${want_count} native; ${wrong.length} differ (${wrong.slice(0, 3).join(' ')})`);
        await runner.close();
    }
    fs.rmSync(batches, { recursive: true, force: true });
    phase('both batches checked against the native outputs');

    // --- 11. The workbench, accessibility and offline ---------------------
    // On a named game of 10,000 members (workbench.mjs): the search, play,
    // the waveform, the keyboard, picks and their zip; axe-core on the page
    // empty, after the batch and filtered; the page offline after a first
    // load. Then the same in Firefox, with the tree and the game as files
    // (Firefox's driver gives a file input no folder) and the module API.
    const big = named_game(path.join(work, 'big-game', 'big'), opt.native);
    const big_wav = native_wav(big.dir);
    const small_files = placed.filter(converted_here).slice(0, 3).map((p) => path.join(tree, p.rel));
    const figures = {};
    {
        const bench_page = await browser.newPage();
        watch(bench_page);
        await bench_page.setViewport({ width: 1200, height: 900 });
        await (await bench_page.createCDPSession()).send('Browser.setDownloadBehavior', {
            behavior: 'allow', downloadPath: downloads, eventsEnabled: true });
        await bench_page.goto(server.url);
        await bench_page.waitForSelector('body[data-state="ready"]', { timeout: 60_000 });
        await axe(bench_page, axe_source, 'Chromium: the page, empty', check);
        figures.Chromium = await workbench({
            page: bench_page, kind: 'Chromium', check, prefix: 'big/', want: big_wav, downloads, zip_of,
            upload: async (p) => (await p.$('#folder')).uploadFile(big.dir),
            axe: (what) => axe(bench_page, axe_source, `Chromium: ${what}`, check),
        });
        // (It stays open: closing it would end the download behaviour that
        // its session set.)
        await offline({ browser, server, url: server.url, check, kind: 'Chromium', small_rows: small_files.length,
                        upload_small: async (p) => (await p.$('#files')).uploadFile(...small_files) });
    }
    phase(`the workbench in Chromium: ${JSON.stringify(figures.Chromium)}`);

    {
        const ff_downloads = path.join(work, 'downloads-firefox');
        fs.mkdirSync(ff_downloads);
        const firefox = await launch(firefox_options(server.port, path.join(work, 'profile-firefox'),
                                                     path.join(work, 'home-firefox'), ff_downloads));
        try {
            const ff = await firefox.newPage();
            watch(ff);
            await ff.setViewport({ width: 1200, height: 900 });
            await ff.goto(server.url);
            await ff.waitForSelector('body[data-state="ready"]', { timeout: 60_000 });
            await axe(ff, axe_source, 'Firefox: the page, empty', check);
            // The tree's inputs and the game's banks and packages, flat,
            // chosen as files: rows and zip as --wav of a folder of them.
            const flat = path.join(work, 'flat');
            fs.mkdirSync(flat);
            const flat_containers = [];
            for (const p of placed) fs.copyFileSync(path.join(tree, p.rel), path.join(flat, p.rel.split('/').join('__')));
            for (const c of game.containers) {
                const name = c.rel.split('/').join('__');
                fs.copyFileSync(path.join(game.dir, c.rel), path.join(flat, name));
                flat_containers.push({ rel: name, failure: c.full.status !== 0 ? c.full.diagnostic : null });
            }
            const flat_wav = native_wav(flat);
            await (await ff.$('#files')).uploadFile(...fs.readdirSync(flat).sort().map((f) => path.join(flat, f)));
            await ff.waitForSelector('body[data-state="done"]', { timeout: 600_000 });
            compare_rows(await report_of(ff, ff_downloads), planned_rows(flat_wav, flat_containers, ''),
                         'Firefox: the tree\'s inputs and the game\'s containers chosen as files, as --wav');
            await compare_zip(ff, flat_wav.tree, '', 'Firefox: the zip of the files chosen', ff_downloads);
            phase('Firefox: the files chosen, their rows and zip checked');
            // (A quarter of the corpus: Chromium has run all of it.)
            await module_api(ff, 'Firefox', 4);
            phase('Firefox: the module API checked');
            // The put-back with files chosen (its driver gives a folder
            // input no folder), and repack() on the page.
            await putback_page(put, { page: ff, kind: 'Firefox', check, downloads: ff_downloads, give: give_putback,
                                      folders: false, wait_for_path,
                                      axe: (what) => axe(ff, axe_source, `Firefox: ${what}`, check) });
            await putback_module(ff, put, 'Firefox', check);
            phase('Firefox: the put-back checked');
            await ff.goto(server.url);
            await ff.waitForSelector('body[data-state="ready"]', { timeout: 60_000 });
            figures.Firefox = await workbench({
                page: ff, kind: 'Firefox', check, prefix: '', want: big_wav, downloads: ff_downloads, zip_of,
                upload: async (p) => (await p.$('#files')).uploadFile(...big.files),
                axe: (what) => axe(ff, axe_source, `Firefox: ${what}`, check),
            });
            await ff.close();
            await offline({ browser: firefox, server, url: server.url, check, kind: 'Firefox', small_rows: small_files.length,
                            upload_small: async (p) => (await p.$('#files')).uploadFile(...small_files) });
        } finally {
            await firefox.close();
            fs.rmSync(path.join(work, 'flat'), { recursive: true, force: true });
        }
    }
    fs.rmSync(path.join(work, 'big-game'), { recursive: true, force: true });
    phase(`the workbench in Firefox: ${JSON.stringify(figures.Firefox)}`);

    // --- 10. Memory: a 1 GiB input converted and zipped -------------------
    // In a browser of its own, so that the page's renderer process holds
    // nothing else: its peak resident memory (the kernel's high-water mark
    // of the process that Chromium's DevTools protocol names) must stay
    // within 256 MiB of the idle page's. The zip passes 1 GiB; its one
    // member must be the native output.
    // The input, the outputs in the browser's storage, the zip there and
    // its download: about 12.5 GB on the disk at once.
    const memory_needs = 14 * 2 ** 30;
    const disk = fs.statfsSync(work);
    if (disk.bavail * disk.bsize < memory_needs) {
        phase(`skipped: the 1 GiB input needs ${memory_needs / 2 ** 30} GiB free in ${work}; ` +
              `${(disk.bavail * disk.bsize / 2 ** 30).toFixed(1)} GiB is`);
    } else {
        const big_dir = path.join(work, 'big');
        fs.mkdirSync(path.join(big_dir, 'input'), { recursive: true });
        // 1 GiB of mono blocks (36 bytes, 64 samples each): 3.8 GB of WAVE.
        execFileSync(path.join(opt.native, 'make_inputs'), [big_dir, '1', String(Math.ceil((1 << 30) / 36 * 64 / 48000))]);
        fs.renameSync(path.join(big_dir, 'long.wem'), path.join(big_dir, 'input', 'big.wem'));
        fs.rmSync(path.join(big_dir, 'long_ima.wav'));
        execFileSync(native_tool, [path.join(big_dir, 'input', 'big.wem'), path.join(big_dir, 'native.wav')]);
        const big_digest = execFileSync('sha256sum', [path.join(big_dir, 'native.wav')]).toString().slice(0, 64);
        const big_size = fs.statSync(path.join(big_dir, 'native.wav')).size;
        fs.rmSync(path.join(big_dir, 'native.wav'));
        const lone = await launch({
            executablePath: chromium, headless: true, ignoreDefaultArgs: true, pipe: true,
            // (No spare renderer kept ready: the page's process is then the one
            // that its opening adds.)
            args: [...chromium_args(server.port, path.join(work, 'profile-memory'), ['SpareRendererForSitePerProcess']),
                   'about:blank'],
            env: chromium_env(path.join(work, 'home-memory')), protocolTimeout: 900_000,
        });
        try {
            const renderers = async () => (await (await lone.target().createCDPSession()).send('SystemInfo.getProcessInfo'))
                .processInfo.filter((p) => p.type === 'renderer').map((p) => p.id);
            const before = new Set(await renderers());
            const big_page = await lone.newPage();
            watch(big_page);
            const big_downloads = path.join(big_dir, 'downloads');
            await (await big_page.createCDPSession()).send('Browser.setDownloadBehavior', {
                behavior: 'allow', downloadPath: big_downloads, eventsEnabled: true });
            await big_page.goto(server.url);
            await big_page.waitForSelector('body[data-state="ready"]', { timeout: 60_000 });
            const pids = (await renderers()).filter((p) => !before.has(p));
            const status_of = (pid) => fs.readFileSync(`/proc/${pid}/status`, 'utf8');
            const kib = (text, field) => Number(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(text)?.[1] ?? NaN);
            const idle = pids.reduce((n, pid) => n + kib(status_of(pid), 'VmRSS'), 0);
            await (await big_page.$('#folder')).uploadFile(path.join(big_dir, 'input'));
            await big_page.waitForSelector('body[data-state="done"]', { timeout: 900_000 });
            const converted_in = Number(await big_page.evaluate(() => document.body.dataset.elapsed));
            const big_zip = await zip_of(big_page, big_downloads, '#zip', 3000);
            const peak = pids.reduce((n, pid) => n + kib(status_of(pid), 'VmHWM'), 0);
            const growth_mib = (peak - idle) / 1024;
            memory_figures = { idle_mib: idle / 1024, peak_mib: peak / 1024, growth_mib, pids: pids.length, converted_in };
            check(pids.length > 0 && growth_mib <= 256,
                  `a 1 GiB input converted and zipped: the page's peak ${(peak / 1024).toFixed(0)} MiB, ${growth_mib.toFixed(0)} MiB above the idle page (at most 256)`);
            const zip_bytes = fs.statSync(big_zip).size;
            const member = spawnSync('sh', ['-c', `unzip -p "${big_zip}" | sha256sum`], { encoding: 'utf8' });
            check(zip_bytes > (1 << 30) && member.stdout.slice(0, 64) === big_digest,
                  `the zip of ${(zip_bytes / 2 ** 30).toFixed(2)} GiB holds the native output (${(big_size / 2 ** 30).toFixed(2)} GiB) byte for byte`);
            await big_page.close();
        } finally {
            await lone.close();
            fs.rmSync(big_dir, { recursive: true, force: true });
            // (Its storage holds the output and the zip: 7.5 GB.)
            for (const dir of ['profile-memory', 'home-memory']) fs.rmSync(path.join(work, dir), { recursive: true, force: true });
        }
        phase(`memory checked: ${JSON.stringify(memory_figures)}`);
    }

    // A small batch for the screenshot: a few converted files and a few
    // failures, in nested folders.
    const show = path.join(work, 'bank');
    const good = placed.filter(converted_here)
        .sort((a, b) => expected.get(b.name).wav.length - expected.get(a.name).wav.length).slice(0, 6);
    const seen = new Set();
    const bad = placed.filter((p) => {
        const d = expected.get(p.name).diagnostic.replace(/:\d+:/, ':');
        if (expected.get(p.name).status === 0 || action_of.get(p.rel).action !== 'convert' || seen.has(d)) return false;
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
    // And a bank, unpacked: its members converted, failed and kept.
    fs.copyFileSync(path.join(game.dir, 'banks', 'Music Bank.bnk'), path.join(show, 'music', 'Music Bank.bnk'));
    const bank_rows = 1 + game_wav.plan.filter((r) => r.from === 'banks/Music Bank.bnk').length;
    const shown = await browser.newPage();
    watch(shown);
    await shown.setViewport({ width: 1100, height: 980 });
    await shown.goto(server.url);
    await shown.waitForSelector('body[data-state="ready"]', { timeout: 60_000 });
    await (await shown.$('#folder')).uploadFile(show);
    await shown.waitForSelector('body[data-state="done"]', { timeout: 60_000 });
    const shown_rows = (await report_of(shown)).length;
    check(shown_rows === good.length + bad.length + bank_rows, `${shown_rows} rows for the small batch`);
    // (The longest sound played, so that its waveform is drawn, then paused.)
    const longest = `bank/${show_names[0]}`;
    const play_button = await shown.evaluateHandle((p) => [...document.querySelectorAll('#body tr[data-n]')]
        .find((tr) => tr.querySelector('td.path').textContent === p)?.querySelector('button.play'), longest);
    if (play_button.asElement()) {
        await play_button.click();
        await shown.waitForFunction((p) => document.body.dataset.waveform === p, { timeout: 10_000 }, longest).catch(() => {});
        await shown.evaluate(() => {
            const audio = document.getElementById('player');
            audio.pause();
            audio.currentTime = audio.duration / 3 || 0;
        });
    }
    await shown.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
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

// A download, whole: Chromium writes it under another name and renames it
// when done; Firefox makes the file empty at once and writes FILE.part,
// which it moves onto it when done.
// A download is whole once its size stays the same for 100 ms, with no
// .part beside it; a zip once it also ends in its end record (the page's
// have no comment), as a browser may pause longer than that in the middle
// of one.
function zip_ends(file, size) {
    if (!file.endsWith('.zip')) return true;
    if (size < 22) return false;
    const end = Buffer.alloc(4);
    const fd = fs.openSync(file, 'r');
    try {
        fs.readSync(fd, end, 0, 4, size - 22);
    } finally {
        fs.closeSync(fd);
    }
    return end.readUInt32LE(0) === 0x06054b50;
}

async function wait_for_path(file, seconds = 30) {
    let last = -1;
    for (let i = 0; i < 10 * seconds; ++i) {
        if (fs.existsSync(file) && !fs.existsSync(`${file}.part`)) {
            const size = fs.statSync(file).size;
            if (size === last && zip_ends(file, size)) return file;
            last = size;
        }
        await new Promise((r) => setTimeout(r, 100));
    }
    throw new Error(`no download: ${file}`);
}

async function wait_for_file(file) {
    return fs.readFileSync(await wait_for_path(file));
}

// What the row of a loose .wem kept as it is says of it: its codec, the
// format tag of its first "fmt " chunk (RIFF or RIFX, "WAVE", the chunks
// from byte 12 to the RIFF size), as the unpacker's listing reads it.
function kept_line(b) {
    const codec_words = { 0xffff: 'Vorbis', 0x3040: 'Opus', 0x3041: 'Opus', 0x0165: 'XMA', 0x0166: 'XMA2' };
    let tag = null;
    const rifx = b.subarray(0, 4).toString('latin1') === 'RIFX';
    if (b.length >= 12 && (rifx || b.subarray(0, 4).toString('latin1') === 'RIFF') &&
        b.subarray(8, 12).toString('latin1') === 'WAVE') {
        const u32 = (at) => (rifx ? b.readUInt32BE(at) : b.readUInt32LE(at));
        const end = Math.min(u32(4) + 8, b.length);
        for (let at = 12; at + 8 <= end; at += 8 + u32(at + 4)) {
            if (b.subarray(at, at + 4).toString('latin1') !== 'fmt ') continue;
            if (u32(at + 4) >= 2 && at + 10 <= end) tag = rifx ? b.readUInt16BE(at + 8) : b.readUInt16LE(at + 8);
            break;
        }
    }
    if (tag === null) return 'no codec: not a RIFF/RIFX .wem with a "fmt " chunk, so it cannot be played here';
    const hex = `codec 0x${tag.toString(16).padStart(4, '0')}`;
    if (tag === 0x0001 || tag === 0xfffe)
        return `${hex} (${tag === 1 ? 'PCM' : 'PCM (extensible)'}), PCM but not 16-bit PCM in a form that --wav converts, so it cannot be played here`;
    return `${hex} (${codec_words[tag] ?? 'unknown'}), neither IMA ADPCM (0x0002) nor 16-bit PCM, so it cannot be played here`;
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

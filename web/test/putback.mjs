// The browser test's checks of putting sounds back, run by browser_test.mjs
// in each browser and in Node.js: a game from test/fixtures' make_putback,
// its --wav tree made by the native quillmere-unpack, a few files of that
// tree edited (a .wav into an IMA ADPCM medium and into a 16-bit PCM one,
// and into a loose .wem; a .wem of another sample rate into a bank's medium,
// which is a warning; a longer .wem into a stream whose prefetch copy lives
// in a bank of its own), then the native quillmere-repack's -n lines, its
// warnings and its OUT against the page's rows and zip and against
// repack(); an edit that matches no member is a fault, its line the
// native one, and nothing is given back.
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { execFileSync, spawnSync } from 'node:child_process';
import { unzipSync } from 'fflate';

const sha256 = (b) => crypto.createHash('sha256').update(b).digest('hex');

// The files under a folder, by their paths under it ('/' between
// folders), in order.
export function tree_of(root) {
    const files = fs.readdirSync(root, { recursive: true }).map((f) => f.split(path.sep).join('/'))
        .filter((f) => fs.statSync(path.join(root, f)).isFile()).sort();
    return new Map(files.map((f) => [f, fs.readFileSync(path.join(root, f))]));
}

// quillmere-repack -n, then quillmere-repack, natively, run in cwd on
// GAME and EDITS as given there: { plan (-n's lines), warnings, fault (the
// line, or null), out (OUT's tree) }.
function native_repack(tool, cwd, game, edits) {
    const out = path.join(cwd, 'out');
    fs.rmSync(out, { recursive: true, force: true });
    const planned = spawnSync(tool, ['-n', game, edits, 'out'], { cwd, encoding: 'utf8' });
    const lines = planned.stderr.split('\n').filter(Boolean);
    const fault = planned.status === 0 ? null : lines.filter((l) => !l.startsWith('warning: ')).pop();
    if (planned.status === 0) {
        const written = spawnSync(tool, [game, edits, 'out'], { cwd, encoding: 'utf8' });
        if (written.status !== 0 || written.stderr !== planned.stderr) throw new Error(`native quillmere-repack: ${written.stderr}`);
    }
    const r = { plan: planned.stdout.split('\n').filter(Boolean), warnings: lines.filter((l) => l.startsWith('warning: ')),
                fault, out: fs.existsSync(out) ? tree_of(out) : new Map() };
    fs.rmSync(out, { recursive: true, force: true });
    return r;
}

// The cases, under dir: main/game and main/edits (the --wav tree, edited);
// fault/game and fault/mods/game (the tree as the page's zip lays it out
// under a folder of the game's name, with an edit that matches no member);
// flat/game (the package and the loose .wem, chosen as files) and
// flat/edits (the loose .wem's edit alone: a .wem of another sample rate,
// a warning); flat-fault/game and flat-fault/edits (an edit of it, and one
// that matches no member). Each with what the native quillmere-repack
// does with it.
export function prepare_putback(dir, native, fixtures) {
    const src = path.join(dir, 'src');
    execFileSync(path.join(fixtures, 'make_putback'), [src]);
    const unpack = path.join(native, 'quillmere-unpack'), repack = path.join(native, 'quillmere-repack');
    const main = path.join(dir, 'main');
    fs.mkdirSync(main, { recursive: true });
    fs.cpSync(path.join(src, 'game'), path.join(main, 'game'), { recursive: true });
    execFileSync(unpack, ['--wav', 'game', 'edits'], { cwd: main });
    const edits = path.join(main, 'edits');
    const tree = tree_of(edits);
    const edit = (from, to, instead) => {
        fs.copyFileSync(path.join(src, 'new', from), path.join(edits, to));
        if (instead) fs.rmSync(path.join(edits, instead));
    };
    edit('ima.wav', 'Sounds/sfx/300/113.wav');
    edit('pcm.wav', 'Sounds/sfx/300/114.wav');
    edit('top.wav', 'Top.wav');
    edit('medium.wem', 'banks/Prefetch/200.wem', 'banks/Prefetch/200.wav');
    edit('stream.wem', 'Sounds/sfx/100.wem', 'Sounds/sfx/100.wav');

    const fault = path.join(dir, 'fault');
    fs.mkdirSync(path.join(fault, 'mods'), { recursive: true });
    fs.cpSync(path.join(main, 'game'), path.join(fault, 'game'), { recursive: true });
    fs.cpSync(edits, path.join(fault, 'mods', 'game'), { recursive: true });
    fs.copyFileSync(path.join(src, 'new', 'top.wav'), path.join(fault, 'mods', 'game', 'Sounds', 'sfx', '999.wav'));

    const flat = path.join(dir, 'flat'), flat_fault = path.join(dir, 'flat-fault');
    for (const d of [flat, flat_fault]) {
        fs.mkdirSync(path.join(d, 'game'), { recursive: true });
        fs.mkdirSync(path.join(d, 'edits'));
        for (const f of ['Sounds.pck', 'Top.wem']) fs.copyFileSync(path.join(main, 'game', f), path.join(d, 'game', f));
    }
    fs.copyFileSync(path.join(src, 'new', 'medium.wem'), path.join(flat, 'edits', 'Top.wem'));
    fs.copyFileSync(path.join(src, 'new', 'top.wav'), path.join(flat_fault, 'edits', 'Top.wav'));
    fs.copyFileSync(path.join(src, 'new', 'top.wav'), path.join(flat_fault, 'edits', '999.wav'));

    return {
        dir, main, fault, flat, flat_fault, tree,
        want: native_repack(repack, main, 'game', 'edits'),
        want_fault: native_repack(repack, fault, 'game', 'mods/game'),
        want_flat: native_repack(repack, flat, 'game', 'edits'),
        want_flat_fault: native_repack(repack, flat_fault, 'game', 'edits'),
    };
}

// The case's own checks of what it must show: every kind of edit, the
// warning and the refreshed copy, and the fault.
export function check_case(c, check) {
    const actions = c.want.plan.map((l) => l.split('\t')[0]);
    check(c.want.fault === null && actions.filter((a) => a === 'encoded').length === 3 &&
          actions.filter((a) => a === 'put-in').length === 2 && actions.includes('refreshed') &&
          c.want.warnings.length === 1 && c.want.out.size === 3,
          `the native put-back: three encoded, two put in, a prefetch copy refreshed, a warning, three files: ${JSON.stringify([c.want.plan, c.want.warnings, [...c.want.out.keys()]])}`);
    check(c.want_fault.fault?.includes('mods/game/Sounds/sfx/999.wav matches no member of game') && c.want_fault.out.size === 0,
          `the native put-back of an edit that matches no member: its line, nothing written: ${c.want_fault.fault}`);
    check(c.want_flat.fault === null && c.want_flat.out.size === 1 && c.want_flat.warnings.length === 1,
          `the native put-back of a .wem of another rate into the loose .wem: put in, with a warning: ${JSON.stringify([c.want_flat.plan, c.want_flat.warnings])}`);
    check(c.want_flat_fault.fault?.includes('edits/999.wav matches no member of game'),
          `the native put-back of an edit chosen alone that matches no member: ${c.want_flat_fault.fault}`);
}

// The rows the page shows for a put-back: [kind, line] (a change's line
// is -n's).
const rows_of = (page) => page.evaluate(() => [...document.querySelectorAll('#putback-body tr')]
    .map((tr) => [tr.className, tr.dataset.line]));
const want_rows = (w) => [...w.plan.map((l) => ['change', l]), ...w.warnings.map((l) => ['warning', l]),
                          ...(w.fault === null ? [] : [['fault', w.fault]])];

async function settled(page) {
    await page.waitForFunction(() => document.body.dataset.putback === 'done' || document.body.dataset.putback === 'failed',
                               { timeout: 120_000 });
    return page.evaluate(() => document.body.dataset.putback);
}

// The page's put-back of a case: ctx { page (loaded and ready, downloads
// going to ctx.downloads), kind, check, give(page, which) (gives the page
// the game or the edits: 'game', 'edits', 'fault-game', 'fault-edits',
// 'flat-game', 'flat-edits', 'flat-fault-edits', and with drop
// 'drop-game', 'drop-edits'), folders (the page can be given folders: else
// only the cases of files), drop, wait_for_path(file), axe(what) }.
export async function putback_page(c, ctx) {
    const { page, kind, check } = ctx;
    const what = (text) => `${kind}: the put-back: ${text}`;
    const zip_is = async (want, label) => {
        const name = await page.evaluate(() => document.body.dataset.putbackZip);
        const file = path.join(ctx.downloads, name ?? 'none');
        fs.rmSync(file, { force: true });
        await page.click('#putback-zip');
        const entries = unzipSync(fs.readFileSync(await ctx.wait_for_path(file)));
        const got = Object.keys(entries).sort();
        check(JSON.stringify(got) === JSON.stringify([...want.keys()]) &&
              [...want].every(([p, b]) => entries[p] && sha256(entries[p]) === sha256(b)),
              what(`${label}: ${name} holds what quillmere-repack writes to OUT, byte for byte: ${got.join(' ')}`));
        return name;
    };
    const compare = async (want, label) => {
        const rows = await rows_of(page);
        check(JSON.stringify(rows) === JSON.stringify(want_rows(want)),
              what(`${label}: a row for each line of -n, each warning and the fault, with the command line's line: ${JSON.stringify(rows)}, expected ${JSON.stringify(want_rows(want))}`));
    };
    if (ctx.folders) {
        await ctx.give(page, 'game');
        await ctx.give(page, 'edits');
        check(await settled(page) === 'done', what('the game and its edits put back'));
        await compare(c.want, 'the edits');
        const name = await zip_is(c.want.out, 'the edits');
        check(name === 'game (put back).zip', what(`the zip is named after the game's folder: ${name}`));
        if (ctx.drop) {
            // The same two folders dropped on their areas.
            await ctx.give(page, 'drop-game');
            await ctx.give(page, 'drop-edits');
            check(await settled(page) === 'done', what('the game and its edits dropped'));
            await compare(c.want, 'the edits dropped');
            await zip_is(c.want.out, 'the edits dropped');
        }
        // The page's tree under a folder of the game's name, with an edit
        // that matches no member: its row, its line, no zip.
        await ctx.give(page, 'fault-game');
        await ctx.give(page, 'fault-edits');
        check(await settled(page) === 'failed' && await page.$eval('#putback-zip', (b) => b.disabled),
              what('an edit that matches no member: nothing to download'));
        await compare(c.want_fault, 'an edit that matches no member');
    }
    await ctx.give(page, 'flat-game');
    await ctx.give(page, 'flat-edits');
    check(await settled(page) === 'done', what('a package and a loose .wem chosen as files, and its edit'));
    await compare(c.want_flat, 'files chosen, a warning');
    const flat_name = await zip_is(c.want_flat.out, 'files chosen');
    check(flat_name === 'quillmere (put back).zip', what(`the zip of files chosen: ${flat_name}`));
    await ctx.axe?.('the put-back, its rows shown');
    await ctx.give(page, 'flat-fault-edits');
    check(await settled(page) === 'failed' && await page.$eval('#putback-zip', (b) => b.disabled),
          what('files chosen, one that matches no member: nothing to download'));
    await compare(c.want_flat_fault, 'files chosen, one that matches no member');
}

// The files of the case's folders, for fetch() from the test's server
// (served at /putback/): { main: { game: [...paths], edits: [...] }, ... }.
export function manifest(c) {
    const list = (d) => [...tree_of(d).keys()];
    return {
        main: { game: list(path.join(c.main, 'game')), edits: list(path.join(c.main, 'edits')) },
        fault: { game: list(path.join(c.fault, 'game')), edits: list(path.join(c.fault, 'mods', 'game')) },
    };
}

// What repack() must give for the main case and the fault case, in the form
// the apps give it: [status, fault, plan, warnings, [path, digest]...].
export function want_module(c) {
    const form = (w, edits_name) => [w.fault === null ? 0 : 1, w.fault?.replace(/\bmods\/game\//, `${edits_name}/`) ?? null, w.plan,
                                     w.warnings, [...w.out].map(([p, b]) => [p, sha256(b)])];
    return { main: form(c.want, 'edits'), fault: form(c.want_fault, 'edits') };
}

// repack() on a page of the browser: the main case with Blobs (read in
// place, in the module's Worker) and with bytes, and the fault case; the
// results in want_module()'s form.
export async function putback_module(page, c, kind, check) {
    const files = manifest(c);
    const got = await page.evaluate(async (files) => {
        const q = await import('/quillmere.mjs');
        const hex = async (b) => [...new Uint8Array(await crypto.subtle.digest('SHA-256', b))]
            .map((x) => x.toString(16).padStart(2, '0')).join('');
        const load = async (base, paths, bytes) => new Map(await Promise.all(paths.map(async (p) => {
            const blob = await (await fetch(`${base}/${p}`)).blob();
            return [p, bytes ? new Uint8Array(await blob.arrayBuffer()) : blob];
        })));
        const form = async (r) => [r.status, r.fault, r.plan, r.warnings,
                                   await Promise.all([...r.outputs].map(async ([p, b]) => [p, await hex(b)]))];
        const run = async (game, edits, bytes) =>
            form(await q.repack(await load(game, files[edits.split('/')[2]].game, bytes),
                                await load(edits, files[edits.split('/')[2]].edits, bytes)));
        return {
            blobs: await run('/putback/main/game', '/putback/main/edits', false),
            bytes: await run('/putback/main/game', '/putback/main/edits', true),
            fault: await run('/putback/fault/game', '/putback/fault/mods/game', false),
        };
    }, files);
    const want = want_module(c);
    for (const [key, w] of [['blobs', want.main], ['bytes', want.main], ['fault', want.fault]])
        check(JSON.stringify(got[key]) === JSON.stringify(w),
              `${kind}: repack() of the ${key === 'fault' ? 'fault case' : `edits as ${key}`} gives quillmere-repack's plan, warnings, fault and OUT: ${JSON.stringify(got[key]).slice(0, 400)}, expected ${JSON.stringify(w).slice(0, 400)}`);
}

// The browser test's checks of the page as a workbench, run in each
// browser (Chromium and Firefox) by browser_test.mjs: on a named game of
// 10,000 members, the search leaves only the rows it names, a row plays its
// own WAV (decoded on demand while the batch runs, or read back), the
// waveform shows it and seeks, the keyboard selects and plays, picked rows
// (a Shift-click range, "Select all shown" with the search) are saved as a
// zip of exactly them; axe-core finds no violation on the page empty,
// after a batch and while filtered; and the page works offline once it
// has been opened.
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { execFileSync } from 'node:child_process';

const sha256 = (b) => crypto.createHash('sha256').update(b).digest('hex');

// A game of 10,000 members from the benchmark's package writer (and three
// long streams), named by a SoundbanksInfo.json of the test's own: every
// member "Voice\Строка_ID_Line.wav" (a script with letter case), under its
// own language. { dir, files }: the folder, and its two files.
export function named_game(dir, native) {
    fs.mkdirSync(dir, { recursive: true });
    const pck = path.join(dir, 'game.pck');
    execFileSync(path.join(native, 'make_package'), [pck, '10000', '340', '3', '4800000']);
    const listing = execFileSync(path.join(native, 'quillmere-unpack'), ['-l', pck], { encoding: 'utf8', maxBuffer: 1 << 26 });
    const files = listing.split('\n').filter(Boolean).map((l) => l.split('\t')).filter((f) => f[0] !== 'bank')
        .map((f) => ({ Id: f[1], Language: f[2] === '-' ? '' : f[2], ShortName: `Voice\\Строка_${f[1]}_Line.wav` }));
    const json = path.join(dir, 'SoundbanksInfo.json');
    fs.writeFileSync(json, JSON.stringify({ SoundBanks: [], Files: files }));
    return { dir, files: [pck, json] };
}

// The rows drawn, as [path, state, has a play button, has a pick box].
function drawn(page) {
    return page.evaluate(() => [...document.querySelectorAll('#body tr[data-n]')].map((tr) => [
        tr.querySelector('td.path').textContent, tr.classList[0],
        Boolean(tr.querySelector('button.play')), Boolean(tr.querySelector('input.pick'))]));
}

// Two frames of the page: what it has been asked to draw is drawn.
const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

// Types text into the search box (each key a keystroke), then waits for
// the list to show the filter.
async function search(page, text) {
    await page.evaluate(() => {
        const input = document.getElementById('search');
        input.value = '';
        input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    if (text) await page.type('#search', text);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

// The player's bytes now: what the audio element plays.
async function played(page) {
    return page.evaluate(async () => {
        const bytes = await (await fetch(document.getElementById('player').src)).arrayBuffer();
        return [...new Uint8Array(await crypto.subtle.digest('SHA-256', bytes))]
            .map((b) => b.toString(16).padStart(2, '0')).join('');
    });
}

// The row of path, clicked on its play button (scrolled into view first),
// then its playing: the latency the page measured, in ms.
async function play_row(page, row_path, timeout = 30_000) {
    await page.evaluate(() => { delete document.body.dataset.playing; });
    const clicked = await page.evaluate((p) => {
        const tr = [...document.querySelectorAll('#body tr[data-n]')].find((t) => t.querySelector('td.path').textContent === p);
        const button = tr?.querySelector('button.play');
        if (!button) return false;
        button.scrollIntoView({ block: 'nearest' });
        return true;
    }, row_path);
    if (!clicked) return null;
    const handle = await page.evaluateHandle((p) => [...document.querySelectorAll('#body tr[data-n]')]
        .find((t) => t.querySelector('td.path').textContent === p).querySelector('button.play'), row_path);
    await handle.click();
    try {
        await page.waitForFunction((p) => document.body.dataset.playing === p, { timeout }, row_path);
    } catch (e) {
        const line = await page.evaluate(() => document.getElementById('line').textContent).catch(() => '');
        throw new Error(`${row_path} never played (${e.message}); the page's line: ${JSON.stringify(line)}`);
    }
    return Number(await page.evaluate(() => document.body.dataset.playLatency));
}

// The workbench on the named game: ctx { page (loaded, ready, its
// downloads going to ctx.downloads), kind, check, upload(page) (gives the
// page the game: its folder, or its two files), prefix (what the page puts
// before the game's paths), want (the native --wav of the game's folder:
// plan and tree), zip_of(page, dir, button) }. Returns the figures
// measured (filter keystrokes, playback).
export async function workbench(ctx) {
    const { page, kind, check, prefix, want } = ctx;
    const what = (text) => `${kind}: ${text}`;
    const out_of = new Map(want.plan.map((r) => [`${prefix}${r.out.replace(/\.wav$/, '.wem')}`, r.out]));
    const wav_of = (row_path) => want.tree.get(out_of.get(row_path));

    // While the batch runs, the first row that can be played, played:
    // decoded on demand if it is not converted yet.
    await ctx.upload(page);
    const early = await page.waitForFunction(() => {
        const b = [...document.querySelectorAll('#body tr[data-n]')]
            .find((tr) => tr.querySelector('button.play') && tr.classList[0] !== 'done');
        return b ? b.querySelector('td.path').textContent : false;
    }, { timeout: 120_000, polling: 20 }).then((h) => h.jsonValue()).catch(() => null);
    let early_state = null;
    if (early) {
        early_state = await page.evaluate((p) => [...document.querySelectorAll('#body tr[data-n]')]
            .find((t) => t.querySelector('td.path').textContent === p)?.classList[0], early);
        // (Decoded beside the batch's Workers, which on two cores take
        // both: it may take a while.)
        const failure = await play_row(page, early, 120_000).then(() => '', (e) => `: ${e.message}`);
        const digest = await played(page).catch((e) => `no bytes: ${e.message}`);
        check(wav_of(early) && digest === sha256(wav_of(early)),
              what(`a row played while the batch runs (${early_state} when clicked) plays its own WAV: ${early}${failure}`));
    }
    await page.waitForSelector('body[data-state="done"]', { timeout: 600_000 });
    const rows = Number(await page.evaluate(() => document.body.dataset.shown));
    check(rows === want.plan.length + 2, what(`the named game: ${rows} rows for ${want.plan.length} members, the package and the info file`));
    await ctx.axe?.('the page after a batch');

    // The search: a name typed in another letter case leaves only its row,
    // and the summary counts what is shown and hidden.
    const member = want.plan.find((r) => r.out.includes('_4321_'));
    const member_path = `${prefix}${member.out.replace(/\.wav$/, '.wem')}`;
    const filter_times = [];
    await search(page, '');
    for (const [i, c] of [...'СТРОКА_4321_line'].entries()) {
        const t = await page.evaluate(async (key, last) => {
            const input = document.getElementById('search');
            const before = document.body.dataset.shown;
            const t0 = performance.now();
            input.value += key;
            input.dispatchEvent(new Event('input', { bubbles: true }));
            await new Promise((r) => requestAnimationFrame(() => r()));
            return [performance.now() - t0, before !== document.body.dataset.shown || last];
        }, c, i > 0);
        filter_times.push(t[0]);
    }
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const left = await drawn(page);
    check(left.length === 1 && left[0][0] === member_path,
          what(`typing a name in #search leaves only its row: ${JSON.stringify(left.map((r) => r[0]))}, expected ${member_path}`));
    const shown_line = await page.$eval('#shown', (e) => e.textContent);
    check(shown_line === `1 row shown, ${rows - 1} hidden by the search.`, what(`the summary counts shown and hidden rows: ${shown_line}`));
    await ctx.axe?.('the page while filtered');

    // Its play button plays its WAV, and the waveform shows it.
    const latency = await play_row(page, member_path);
    check(await played(page) === sha256(wav_of(member_path)), what(`button.play on ${member_path} plays its own WAV`));
    await page.waitForFunction((p) => document.body.dataset.waveform === p, { timeout: 10_000 }, member_path).catch(() => {});
    const ink = await page.evaluate(() => {
        const c = document.getElementById('waveform');
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let n = 0;
        for (let i = 0; i < d.length; i += 4) if (d[i] === 0x3d && d[i + 1] === 0x5a && d[i + 2] === 0x99) ++n;
        return [n, document.body.dataset.waveform];
    });
    check(ink[0] > 0 && ink[1] === member_path, what(`canvas#waveform shows the sound played: ${JSON.stringify(ink)}`));

    // A long stream: played, then a click on the waveform seeks to where
    // it was clicked.
    const stream = want.plan.find((r) => r.size > 1_000_000);
    const stream_path = `${prefix}${stream.out.replace(/\.wav$/, '.wem')}`;
    await search(page, stream_path.split('/').pop());
    const stream_latency = await play_row(page, stream_path);
    check(await played(page) === sha256(wav_of(stream_path)), what(`a long stream plays its own WAV: ${stream_path}`));
    await page.waitForFunction((p) => document.body.dataset.waveform === p, { timeout: 10_000 }, stream_path).catch(() => {});
    const box = await (await page.$('#waveform')).boundingBox();
    await page.mouse.click(box.x + box.width * 0.75, box.y + box.height / 2);
    const at = await page.evaluate(() => {
        const a = document.getElementById('player');
        return [a.currentTime, a.duration];
    });
    check(Math.abs(at[0] / at[1] - 0.75) < 0.05, what(`a click at three quarters of the waveform seeks there: ${JSON.stringify(at)}`));
    await page.evaluate(() => document.getElementById('player').pause());

    // The keyboard: the list takes the focus, the arrow keys move the
    // selection, Space plays the selected row.
    await search(page, 'строка_432');
    const ten = await drawn(page);
    const want_ten = [...out_of.keys()].filter((p) => p.toLowerCase().includes('строка_432')).sort();
    check(JSON.stringify(ten.map((r) => r[0]).sort()) === JSON.stringify(want_ten),
          what(`a search that leaves ${want_ten.length} rows: ${ten.length} shown`));
    await page.focus('#rows');
    for (const key of ['Home', 'ArrowDown', 'ArrowDown']) await page.keyboard.press(key);
    await frames(page);
    const selected = await page.evaluate(() => document.querySelector('#body tr[aria-selected="true"] td.path')?.textContent);
    check(selected === ten[2][0], what(`Home and two ArrowDowns select the third row: ${selected}, the rows ${JSON.stringify(ten.map((r) => r[0]))}`));
    await page.evaluate(() => { delete document.body.dataset.playing; });
    await page.keyboard.press(' ');
    await page.waitForFunction((p) => document.body.dataset.playing === p, { timeout: 10_000 }, ten[2][0]).catch(() => {});
    check(await page.evaluate(() => document.body.dataset.playing) === ten[2][0] &&
          await played(page) === sha256(wav_of(ten[2][0])), what('Space plays the selected row'));

    // Picks: a click on the first row's box and a Shift-click on the third
    // pick three rows; the selection's zip holds exactly those three.
    await page.click('#body tr[data-n]:nth-child(1) input.pick');
    await page.keyboard.down('Shift');
    await page.click('#body tr[data-n]:nth-child(3) input.pick');
    await page.keyboard.up('Shift');
    await frames(page);
    const picked = await page.evaluate(() => [...document.querySelectorAll('#body tr[data-n]')]
        .filter((tr) => tr.querySelector('input.pick')?.checked).map((tr) => tr.querySelector('td.path').textContent));
    check(JSON.stringify(picked) === JSON.stringify(ten.slice(0, 3).map((r) => r[0])),
          what(`a click and a Shift-click pick three rows: ${JSON.stringify(picked)}`));
    const { unzipSync } = await import('fflate');
    const three = unzipSync(fs.readFileSync(await ctx.zip_of(page, ctx.downloads, '#zip-selected')));
    const want_three = picked.map((p) => `${prefix}${out_of.get(p)}`).sort();
    check(JSON.stringify(Object.keys(three).sort()) === JSON.stringify(want_three) &&
          picked.every((p) => sha256(three[`${prefix}${out_of.get(p)}`]) === sha256(wav_of(p))),
          what(`the selection's zip holds exactly the three rows picked, in the same tree: ${JSON.stringify(Object.keys(three))}`));
    // "Select all shown" picks what the search shows.
    await page.click('#clear-selected');
    await page.click('#select-shown');
    await frames(page);
    const count = Number(await page.$eval('#picked-count', (e) => e.textContent));
    check(count === want_ten.length, what(`"Select all shown" picks the ${want_ten.length} rows shown: ${count}`));
    await page.click('#clear-selected');
    return { filter_ms: filter_times, play_ms: latency, stream_play_ms: stream_latency, early: early_state };
}

// axe-core's run on the page as it stands: zero violations.
export async function axe(page, source, what, check) {
    const result = await page.evaluate(async (src) => {
        if (!window.axe) (0, eval)(src);
        const r = await window.axe.run(document, { resultTypes: ['violations'] });
        return r.violations.map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', ')}`);
    }, source);
    check(result.length === 0, `axe-core on ${what}: ${result.length} violations ${result.join(' | ')}`);
}

// The page offline after a first load: ctx { browser, server (its
// set_offline), url, check, kind, upload_small(page), small_rows }.
// Its service worker keeps its files; with the server gone the page
// loads from them and converts.
export async function offline(ctx) {
    const { browser, server, check, kind } = ctx;
    const page = await browser.newPage();
    try {
        await page.goto(ctx.url);
        await page.waitForSelector('body[data-state="ready"]', { timeout: 60_000 });
        const kept = await page.evaluate(async () => {
            await navigator.serviceWorker.ready;
            for (let i = 0; i < 100 && !(await caches.has('quillmere-page')); ++i) await new Promise((r) => setTimeout(r, 100));
            const cache = await caches.open('quillmere-page');
            return (await cache.keys()).length;
        });
        check(kept >= 18, `${kind}: the service worker keeps the page's files, the repacker's core among them: ${kept}`);
        server.set_offline(true);
        await page.reload();
        await page.waitForSelector('body[data-state="ready"]', { timeout: 60_000 });
        await ctx.upload_small(page);
        await page.waitForSelector('body[data-state="done"]', { timeout: 60_000 });
        const got = await page.evaluate(() => [Number(document.body.dataset.converted), Number(document.body.dataset.failed)]);
        check(got[0] === ctx.small_rows && got[1] === 0 && server.refused() > 0,
              `${kind}: offline, the page loads from its service worker and converts: ${JSON.stringify(got)}, ${server.refused()} requests refused`);
    } finally {
        server.set_offline(false);
        await page.close();
    }
}

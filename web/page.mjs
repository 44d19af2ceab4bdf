// The page: collects .wem files, banks and packages (chosen, or dropped,
// folders walked recursively), unpacks the banks and packages, converts the
// IMA ADPCM .wem files in as many Workers as the machine has cores, and
// offers each converted file and each member kept as it is, a zip of the
// whole tree and, where the browser can, a folder to write the tree into. A
// file that fails shows the tool's diagnostic and is never offered: its
// partial output is dropped.
//
// Outputs go to the origin's private file system (OPFS) as the Workers
// write them, a file a Worker and message holding the outputs back to back;
// the page keeps only where each lies. Memory stays the same whatever the
// inputs' size: downloads, the zip (made in a Worker of its own, into OPFS
// too) and the folder save read the outputs from disk. The rows are drawn
// as the list is scrolled, only those in view, so that a game's 10,000
// members keep the page responsive.
import { compile, unpack_core_url } from './quillmere.mjs';

const $ = (id) => document.getElementById(id);
const worker_count = Math.max(1, navigator.hardwareConcurrency || 4);

// ?limit=BYTES: a size limit for the inputs converted (none by default:
// the converter takes what a WAVE file holds).
const limit_text = new URLSearchParams(location.search).get('limit');
const limit = limit_text !== null && /^[0-9]+$/.test(limit_text) ? Number(limit_text) : Infinity;
const limit_fault = limit_text !== null && limit === Infinity
    ? `?limit=${limit_text} is not a size in bytes (digits only): no limit is set.` : '';

// A Worker's message: a share of the files left (a smaller one as the
// batch nears its end, so that the Workers end together), at most this many
// files, or this many bytes of input.
const batch_files = 64, batch_bytes = 16 << 20;

let module = null;        // the compiled converter, shared by every Worker
let unpack_module = null; // the compiled unpacker, likewise
let workers = [];
let batch = null;         // the batch being converted or shown
let storage_root = null;  // the origin's private file system

function megabytes(n) {
    if (n < 1e3) return `${n} B`;
    if (n < 1e6) return `${(n / 1e3).toFixed(1)} kB`;
    return n < 1e9 ? `${(n / 1e6).toFixed(1)} MB` : `${(n / 1e9).toFixed(2)} GB`;
}

function plural(n, one, many) {
    return `${n} ${n === 1 ? one : many}`;
}

function wav_path(path) {
    return path.replace(/\.wem$/i, '') + '.wav';
}

function is_wem(name) {
    return name.toLowerCase().endsWith('.wem');
}

// A bank or a package: named .bnk or .pck (in any letter case). The
// unpacker tells which by its first bytes, whatever the name says, and
// reports a file that is neither.
function is_container(name) {
    return /\.(bnk|pck)$/i.test(name);
}

// Where a container's members go: beside it, in a folder of its name
// without the extension (game/Sounds.pck: game/Sounds/...).
function members_folder(path) {
    return path.replace(/\.[^./]*$/, '');
}

// What becomes of a container's member ({ kind, codec }, from its listing
// line): null when it is converted (a whole IMA ADPCM .wem), else why it
// is kept as it is, byte for byte. A prefetch copy holds only the start of
// a streamed sound: whatever its codec, converting it would fail past its
// end, so it is kept as the unpacker writes it.
function kept_reason(member) {
    if (member.kind === 'prefetch') return 'holds only the start of a streamed sound (a prefetch copy)';
    if (member.kind === 'bank') return 'not a .wem';
    if (member.codec === 2) return null;
    if (member.codec === null) return 'no codec: not a RIFF/RIFX .wem with a "fmt " chunk';
    return `codec 0x${member.codec.toString(16).padStart(4, '0')}, not IMA ADPCM (0x0002)`;
}

// --- Collecting files ----------------------------------------------------

function from_input(input) {
    return [...input.files].map((file) => ({
        path: file.webkitRelativePath || file.name, file,
    }));
}

function read_entries(reader) {
    return new Promise((resolve, reject) => reader.readEntries(resolve, reject));
}

async function walk(entry, out) {
    if (entry.isFile) {
        const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
        out.push({ path: entry.fullPath.replace(/^\/+/, ''), file });
    } else if (entry.isDirectory) {
        const reader = entry.createReader();
        // readEntries hands a directory over in slices until one is empty.
        for (let slice; (slice = await read_entries(reader)).length;)
            for (const child of slice) await walk(child, out);
    }
}

async function from_drop(transfer) {
    // The entries must be taken while the drop event lasts.
    const items = [...transfer.items].filter((item) => item.kind === 'file');
    const entries = items.map((item) => item.webkitGetAsEntry?.() ?? item.getAsFile());
    const out = [];
    for (const entry of entries) {
        if (entry instanceof File) out.push({ path: entry.name, file: entry });
        else if (entry) await walk(entry, out);
    }
    return out;
}

// --- Output names ----------------------------------------------------------

// Output paths as Windows and macOS see them (letter case aside), which is
// how the zip and the folder save are unpacked on most machines.
const folded = (path) => path.toLowerCase();

// The job's output path, or the first free "name (2).ext" if another job of
// the batch has it already: the second is kept under a distinct name, and
// its row says so.
function claim(job, path) {
    if (!batch.outputs.has(folded(path))) {
        batch.outputs.set(folded(path), job);
        return path;
    }
    const other = batch.outputs.get(folded(path));
    const dot = path.lastIndexOf('.');
    for (let k = 2; ; ++k) {
        const candidate = `${path.slice(0, dot)} (${k})${path.slice(dot)}`;
        if (!batch.outputs.has(folded(candidate))) {
            batch.outputs.set(folded(candidate), job);
            job.note = `saved as ${candidate.split('/').pop()}: ${other.path} gives ${path.split('/').pop()} too`;
            return candidate;
        }
    }
}

// --- Converting ----------------------------------------------------------

// A Worker with the compiled modules, ready for files.
function new_worker() {
    const worker = new Worker(new URL('./worker.mjs', import.meta.url), { type: 'module' });
    worker.postMessage({ module, unpack_module });
    return worker;
}

function start_workers() {
    workers = [];
    for (let i = 0; i < worker_count; ++i)
        workers.push({ worker: new_worker(), jobs: null, index: i });
}

// Jobs for an idle Worker: a container alone; else files in order, up to
// a share of those left (guided: smaller as the batch nears its end, so
// that the Workers end together) and batch_files. A File's size is not
// asked for here (each costs the page a call to the browser): the Worker
// learns it, and reads large ones where they lie. Members of one container
// go with the container's File and their places in it, so that the Worker
// reads them in one piece, batch_bytes at most.
function take_jobs() {
    const q = batch.queue;
    if (q[0].container) return { list: q.shift() };
    const jobs = [];
    const share = Math.max(1, Math.min(batch_files, Math.ceil(q.length / (2 * worker_count))));
    let bytes = 0;
    while (q.length && !q[0].container && jobs.length < share) {
        if (jobs.length && (q[0].source ?? null) !== (jobs[0].source ?? null)) break;
        if (jobs.length && q[0].source && bytes + q[0].bytes > batch_bytes) break;
        const job = q.shift();
        jobs.push(job);
        bytes += job.bytes ?? 0;
    }
    return { jobs };
}

function dispatch(slot) {
    if (slot.jobs) return; // taken meanwhile
    slot.jobs = null;
    while (batch.queue.length && !slot.jobs) {
        const taken = take_jobs();
        if (taken.list) {
            slot.jobs = [taken.list];
            taken.list.state = 'unpacking';
            slot.worker.postMessage({ list: true, n: taken.list.n, input: taken.list.file });
        } else if (taken.jobs.length) {
            slot.jobs = taken.jobs;
            batch.workers_used.add(slot.index);
            const source = taken.jobs.every((j) => j.source && j.source === taken.jobs[0].source)
                ? taken.jobs[0].source : null;
            const store = `w${slot.index}.bin`;
            for (const j of taken.jobs) j.state = 'converting';
            slot.worker.postMessage({
                folder: batch.folder, store, source, limit,
                jobs: taken.jobs.map((j) => (source ? { n: j.n, offset: j.offset, size: j.bytes }
                                                    : { n: j.n, input: j.file })),
            });
        }
    }
    redraw();
    if (!slot.jobs && workers.every((w) => !w.jobs)) end_batch();
}

// The batch's last results are in: each Worker closes its store (the
// browser commits it to disk, a tenth of a second or so), so that the page
// can read the outputs back; then the downloads, the zip and the folder
// save can start.
function close_stores() {
    const pending = workers.map((slot) => new Promise((closed) => {
        slot.closed = closed;
        slot.worker.postMessage({ close: true });
    }));
    return Promise.all(pending);
}

function listen(slot) {
    slot.worker.onmessage = ({ data }) => {
        if (data.closed) {
            slot.closed?.();
            return;
        }
        for (const r of data.results) finish(batch.jobs[r.n], r, data.store);
        release(slot);
    };
    // A Worker that dies (the browser stopped it) takes its files with it;
    // a new Worker goes on with the rest.
    slot.worker.onerror = (event) => {
        event.preventDefault();
        slot.worker.terminate();
        // (Its store goes with it: the outputs it held are failures too.)
        const lost = new Set(slot.jobs ?? []);
        for (const job of batch.jobs)
            if (job.state === 'done' && job.store === `w${slot.index}.bin`) lost.add(job);
        for (const job of lost)
            finish(job, { failure: `the browser stopped this conversion${event.message ? `: ${event.message}` : ''}` });
        slot.closed?.();
        slot.worker = new_worker();
        listen(slot);
        release(slot);
    };
}

// A Worker is free: it and any other idle one may take the next jobs, each
// in a task of its own (handing a File to a Worker costs the page a call to
// the browser for its size: a few dozen files a task, no more).
function release(slot) {
    slot.jobs = null;
    for (const w of [slot, ...workers.filter((w) => w !== slot && !w.jobs)]) soon(() => dispatch(w));
}

function soon(task) {
    setTimeout(task, 0);
}

function finish(job, r, store) {
    batch.done_files += 1;
    if (r.bytes !== undefined) job.bytes = r.bytes;
    batch.done_bytes += job.container ? 0 : job.bytes ?? 0;
    if (r.too_large === 'limit') {
        too_large(job, `too large for this page: ${megabytes(job.bytes)}, the limit is ${megabytes(limit)}; convert it with the command-line tool`);
    } else if (r.too_large) {
        too_large(job, `too large for the storage this browser grants (${r.detail})`);
    } else if (r.failure !== undefined) {
        job.state = 'failed';
        job.diagnostic = r.failure;
    } else if (job.container) {
        job.status = r.status;
        job.diagnostic = r.diagnostic;
        if (r.status === 0) add_members(job, r.text);
        else job.state = 'failed';
    } else {
        job.status = r.status;
        job.diagnostic = r.diagnostic;
        if (r.status === 0) {
            // The output: bytes r.at to r.at + r.size of the Worker's store.
            job.state = 'done';
            job.store = store;
            job.at = r.at;
            job.size = r.size;
            batch.output_bytes += r.size;
            if (r.size === 0) job.note = 'no "data" chunk: the output is empty';
        } else {
            // As a batch run would: the partial output is removed.
            job.state = 'failed';
        }
    }
    if (job.state === 'failed') batch.failed.push(job);
}

// A container's members, from its listing: the IMA ADPCM .wem files
// converted, the others (prefetch copies among them) kept as they are.
function add_members(job, text) {
    job.state = 'unpacked';
    const folder = members_folder(job.path);
    let count = 0;
    for (const line of text.split('\n')) {
        if (!line) continue;
        const [kind, , , offset, size, codec, path] = line.split('\t');
        const start = Number(offset);
        const m = { kind, codec: codec === '-' ? null : parseInt(codec, 16) };
        // (Its Blob is sliced when it is needed: a slice costs the page a
        // call to the browser, too many for thousands of members at once.)
        const member = {
            n: batch.jobs.length, path: `${folder}/${path}`, state: 'waiting',
            source: job.file, offset: start, bytes: Number(size),
        };
        batch.jobs.push(member);
        count += 1;
        const why = kept_reason(m);
        if (why === null) {
            member.out = claim(member, wav_path(member.path));
            batch.queue.push(member);
        } else {
            member.out = claim(member, member.path);
            member.state = 'kept';
            member.why = why;
            member.size = member.bytes;
            batch.done_files += 1;
        }
    }
    job.members = count;
    order_rows();
}

function too_large(job, line) {
    job.state = 'too large';
    job.diagnostic = line;
    batch.too_large += 1;
}

// --- The list ------------------------------------------------------------

// The rows in path order (a container's members after it), or the failures
// alone when the filter is on.
function order_rows() {
    batch.rows = [...batch.jobs].sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
    redraw();
}

function shown_rows() {
    if (!$('only-failed').checked) return batch.rows;
    return batch.rows.filter((j) => j.state === 'failed' || j.state === 'too large');
}

let redraw_asked = false;
function redraw() {
    if (redraw_asked || !batch) return;
    redraw_asked = true;
    requestAnimationFrame(() => {
        redraw_asked = false;
        draw_rows();
        update_summary();
    });
}

const row_height = 30; // px, as in style.css
const spare_rows = 8;

// The rows in view, and a few around them; the list's full height is a
// spacer's, so that the scroll bar is right.
function draw_rows() {
    const list = $('list');
    const rows = shown_rows();
    $('spacer').style.height = `${rows.length * row_height}px`;
    const first = Math.max(0, Math.floor(list.scrollTop / row_height) - spare_rows);
    const count = Math.ceil(list.clientHeight / row_height) + 2 * spare_rows;
    const tbody = $('rows').tBodies[0];
    $('rows').style.transform = `translateY(${first * row_height}px)`;
    const wanted = rows.slice(first, first + count);
    while (tbody.rows.length > wanted.length) tbody.lastElementChild.remove();
    while (tbody.rows.length < wanted.length) tbody.append(new_row());
    wanted.forEach((job, i) => fill_row(tbody.rows[i], job));
}

function new_row() {
    const tr = document.createElement('tr');
    for (const name of ['path', 'status', 'result']) {
        const td = document.createElement('td');
        td.className = name;
        tr.append(td);
    }
    return tr;
}

const status_text = {
    waiting: 'waiting', converting: 'converting', unpacking: 'unpacking', done: 'converted',
    kept: 'kept', unpacked: 'unpacked', failed: 'failed', 'too large': 'too large',
};

function fill_row(tr, job) {
    if (tr.job === job && tr.drawn === job.state) return;
    tr.job = job;
    tr.drawn = job.state;
    tr.className = job.state;
    tr.dataset.n = job.n;
    const [path, status, result] = tr.children;
    path.textContent = job.path;
    path.title = job.path;
    status.textContent = status_text[job.state];
    result.replaceChildren();
    if (job.state === 'done' || job.state === 'kept') {
        const a = document.createElement('a');
        a.href = '#';
        a.className = 'download';
        a.textContent = `${job.out.split('/').pop()} (${megabytes(job.size)})`;
        result.append(a);
        const note = [job.why, job.note].filter(Boolean).join('; ');
        if (note) {
            const why = document.createElement('span');
            why.className = 'why';
            why.textContent = ` ${note}`;
            result.append(why);
        }
    } else if (job.state === 'unpacked') {
        result.textContent = plural(job.members, 'member', 'members');
    } else if (job.diagnostic) {
        const code = document.createElement('code');
        code.textContent = job.diagnostic;
        result.append(code);
    }
    result.title = result.textContent;
}

function update_summary() {
    const b = batch;
    const progress = $('progress');
    progress.max = Math.max(1, b.jobs.length);
    progress.value = b.done_files;
    const failed = b.failed.length;
    let text = `${b.done_files} of ${plural(b.jobs.length, 'file', 'files')}, ${megabytes(b.done_bytes)} read, ${megabytes(b.output_bytes)} written`;
    if (failed) text += `; ${failed} failed`;
    if (b.too_large) text += `; ${b.too_large} too large`;
    if (b.skipped.length) text += `; ${plural(b.skipped.length, 'other file skipped', 'other files skipped')}`;
    if (b.ended) text += `. Done in ${((b.ended - b.started) / 1000).toFixed(2)} s.`;
    $('summary').textContent = text;
    $('only-failed-count').textContent = `${failed + b.too_large}`;
    for (const id of ['copy-failed', 'save-failed']) $(id).disabled = failed + b.too_large === 0;
}

// --- Ending a batch ------------------------------------------------------

function end_batch() {
    if (batch.ended) return;
    batch.ended = performance.now();
    // The batch's figures, for scripts that drive the page.
    const count = (state) => batch.jobs.filter((j) => j.state === state).length;
    Object.assign(document.body.dataset, {
        elapsed: (batch.ended - batch.started).toFixed(1),
        converted: count('done'), failed: count('failed'), kept: count('kept'),
        tooLarge: count('too large'), workersUsed: batch.workers_used.size,
    });
    redraw();
    close_stores().then(offer_results);
}

function offer_results() {
    const offered = results();
    $('zip').disabled = offered.length === 0;
    $('save').disabled = offered.length === 0;
    $('report').disabled = false;
    for (const id of ['files', 'folder']) $(id).disabled = false;
    batch.offered = true;
    document.body.dataset.state = 'done';
    redraw();
}

async function start_batch(found) {
    if (batch && !batch.ended) return;
    const previous = batch;
    const taken = [], skipped = [];
    for (const f of found) {
        if (is_wem(f.path)) taken.push({ ...f, state: 'waiting' });
        else if (is_container(f.path)) taken.push({ ...f, container: true, state: 'waiting' });
        else skipped.push(f.path);
    }
    taken.sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
    batch = {
        jobs: taken, queue: [], rows: [], failed: [], outputs: new Map(),
        skipped, too_large: 0, output_bytes: 0, workers_used: new Set(),
        done_files: 0, done_bytes: 0, started: performance.now(), ended: 0,
        folder: `batch-${Date.now()}-${Math.random().toString(36).slice(2, 8)}`,
    };
    taken.forEach((job, n) => {
        job.n = n;
        if (!job.container) job.out = claim(job, wav_path(job.path));
        batch.queue.push(job);
    });
    // The outputs of this batch live in a folder of its own, held by a lock
    // for as long as the page shows it; the last batch's goes.
    await new Promise((held) => {
        navigator.locks.request(batch.folder, () => new Promise((release) => {
            batch.release_lock = release;
            held();
        }));
    });
    if (previous) forget(previous);
    $('skipped').hidden = skipped.length === 0;
    $('skipped-count').textContent = plural(skipped.length, 'other file skipped', 'other files skipped');
    $('skipped-list').replaceChildren(...skipped.slice(0, 10000).map((name) => {
        const li = document.createElement('li');
        li.textContent = name;
        return li;
    }));
    $('batch').hidden = false;
    $('line').textContent = '';
    for (const id of ['zip', 'save', 'report']) $(id).disabled = true;
    for (const id of ['files', 'folder']) $(id).disabled = true;
    document.body.dataset.state = 'converting';
    order_rows();
    for (const slot of workers) soon(() => dispatch(slot));
}

// --- Results -------------------------------------------------------------

// What the zip and the folder hold: every converted file, and every member
// kept as it was.
function results() {
    return batch.rows.filter((j) => j.state === 'done' || j.state === 'kept');
}

async function batch_folder() {
    return storage_root.getDirectoryHandle(batch.folder);
}

// A result's bytes, as a Blob read from disk: a slice of its Worker's store
// in OPFS, or of the container it was kept from.
async function output_of(job) {
    if (job.state === 'kept') return job.source.slice(job.offset, job.offset + job.bytes);
    const file = await (await (await batch_folder()).getFileHandle(job.store)).getFile();
    return file.slice(job.at, job.at + job.size, 'audio/wav');
}

function download(blob, name) {
    const a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    a.download = name;
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 60_000);
}

function say(line) {
    $('line').textContent = line;
}

// The zip: made by a Worker of its own into OPFS, every entry read from
// disk a slice at a time; then handed to the browser as the file it is.
function save_zip() {
    const jobs = results();
    $('zip').disabled = true;
    say('Making the zip…');
    const zipper = new Worker(new URL('./zip_worker.mjs', import.meta.url), { type: 'module' });
    const done = (line) => {
        zipper.terminate();
        $('zip').disabled = false;
        say(line);
    };
    zipper.onmessage = async ({ data }) => {
        if (data.failure) {
            done(`The zip could not be made: ${data.failure}`);
            return;
        }
        try {
            const file = await (await (await batch_folder()).getFileHandle(data.name)).getFile();
            download(file, 'quillmere.zip');
            done(`quillmere.zip: ${plural(jobs.length, 'file', 'files')}, ${megabytes(file.size)}.`);
        } catch (e) {
            done(`The zip could not be handed to the browser: ${e.message ?? e}`);
        }
    };
    zipper.onerror = (event) => {
        event.preventDefault();
        done(`The zip could not be made: ${event.message || 'the browser stopped it'}`);
    };
    zipper.postMessage({
        folder: batch.folder, name: 'quillmere.zip',
        entries: jobs.map((j) => (j.state === 'kept' ? { path: j.out, source: j.source, at: j.offset, size: j.bytes }
                                                     : { path: j.out, store: j.store, at: j.at, size: j.size })),
    });
}

async function save_to_folder() {
    let root;
    try {
        root = await window.showDirectoryPicker({ mode: 'readwrite' });
    } catch {
        return; // the user cancelled
    }
    const jobs = results();
    let saved = 0;
    for (const job of jobs) {
        try {
            const names = job.out.split('/');
            let dir = root;
            for (const name of names.slice(0, -1))
                dir = await dir.getDirectoryHandle(name, { create: true });
            const handle = await dir.getFileHandle(names.at(-1), { create: true });
            const writable = await handle.createWritable();
            await writable.write(await output_of(job));
            await writable.close();
            saved += 1;
        } catch (e) {
            say(`Saving into the folder stopped at ${job.out} (${saved} of ${jobs.length} saved): ${e.message ?? e}`);
            return;
        }
    }
    say(`Saved ${plural(saved, 'file', 'files')} into the folder.`);
}

// The failures, a line each, as the batch recipes print them.
function failures_text() {
    return batch.rows.filter((j) => j.state === 'failed' || j.state === 'too large')
        .map((j) => `${j.path}: ${j.diagnostic}\n`).join('');
}

// Every row: path, status and detail, separated by tabs.
function report_text() {
    return batch.rows.map((j) => {
        const detail = j.state === 'done' || j.state === 'kept'
            ? [j.out, j.why, j.note].filter(Boolean).join('; ')
            : j.state === 'unpacked' ? plural(j.members, 'member', 'members') : j.diagnostic ?? '';
        return `${j.path}\t${status_text[j.state]}\t${detail}\n`;
    }).join('');
}

async function copy_failures() {
    try {
        await navigator.clipboard.writeText(failures_text());
        say(`${plural(batch.failed.length + batch.too_large, 'line', 'lines')} copied.`);
    } catch (e) {
        say(`The list could not be copied (${e.message ?? e}): save it as text instead.`);
    }
}

// The previous batch's folder and its lock.
function forget(old) {
    old.release_lock?.();
    storage_root.removeEntry(old.folder, { recursive: true }).catch(() => {});
}

// Folders of batches that no page holds any more (a tab closed, a crash).
async function clear_old_batches() {
    for await (const name of storage_root.keys()) {
        if (!name.startsWith('batch-')) continue;
        await navigator.locks.request(name, { ifAvailable: true }, async (lock) => {
            if (lock) await storage_root.removeEntry(name, { recursive: true }).catch(() => {});
        });
    }
}

// --- Wiring --------------------------------------------------------------

async function main() {
    for (const id of ['files', 'folder']) {
        $(id).addEventListener('change', (e) => {
            start_batch(from_input(e.target));
            e.target.value = '';
        });
    }
    const drop = $('drop');
    document.addEventListener('dragover', (e) => {
        e.preventDefault();
        drop.classList.add('over');
    });
    document.addEventListener('dragleave', () => drop.classList.remove('over'));
    document.addEventListener('drop', async (e) => {
        e.preventDefault();
        drop.classList.remove('over');
        start_batch(await from_drop(e.dataTransfer));
    });
    $('list').addEventListener('scroll', redraw, { passive: true });
    window.addEventListener('resize', redraw);
    $('only-failed').addEventListener('change', () => {
        $('list').scrollTop = 0;
        redraw();
    });
    $('rows').addEventListener('click', async (e) => {
        const a = e.target.closest('a.download');
        if (!a) return;
        e.preventDefault();
        const job = batch.jobs[Number(a.closest('tr').dataset.n)];
        if (!batch.offered && job.state === 'done') {
            say(`${job.out.split('/').pop()} can be downloaded once the batch has ended.`);
            return;
        }
        try {
            download(await output_of(job), job.out.split('/').pop());
        } catch (err) {
            say(`${job.out} could not be read back: ${err.message ?? err}`);
        }
    });
    $('zip').addEventListener('click', save_zip);
    $('copy-failed').addEventListener('click', copy_failures);
    $('save-failed').addEventListener('click', () =>
        download(new Blob([failures_text()], { type: 'text/plain' }), 'quillmere-failures.txt'));
    $('report').addEventListener('click', () =>
        download(new Blob([report_text()], { type: 'text/plain' }), 'quillmere-report.txt'));
    if ('showDirectoryPicker' in window) {
        $('save').hidden = false;
        $('save').addEventListener('click', save_to_folder);
    }

    if (!navigator.storage?.getDirectory)
        throw new Error('this browser has no origin-private file system (navigator.storage.getDirectory)');
    storage_root = await navigator.storage.getDirectory();
    await clear_old_batches();
    [module, unpack_module] = await Promise.all([compile(), compile(unpack_core_url)]);
    start_workers();
    for (const slot of workers) listen(slot);
    $('ready').textContent = `Ready: ${worker_count} conversions at a time` +
        (limit === Infinity ? '.' : `. Files up to ${megabytes(limit)}.`) +
        (limit_fault ? ` ${limit_fault}` : '');
    document.body.dataset.state = 'ready';
}

main().catch((e) => {
    $('ready').textContent = `The converter could not be loaded: ${e.message ?? e}`;
    document.body.dataset.state = 'broken';
});

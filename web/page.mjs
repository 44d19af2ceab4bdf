// The page: collects .wem files, banks and packages (chosen, or dropped,
// folders walked recursively), unpacks the banks and packages, converts the
// IMA ADPCM .wem files in as many Workers as the machine has cores, and
// offers each converted file and each member kept as it is, a zip of the
// whole tree and, where the browser can, a folder to write the tree into. A
// file that fails shows the tool's diagnostic and is never offered: its
// partial output is dropped.
import { compile, unpack_core_url } from './quillmere.mjs';
import { Zip, ZipPassThrough } from './fflate.mjs';

// The largest input a tab converts, and the most that is converted at once.
// A run holds its output in memory (about 4 times the input: 16-bit samples
// from 4-bit codes) and then as a Blob; past about 1 GB of input the output
// passes 4 GB, more than a WAVE file holds, and a browser tab may have no
// room for it. ?limit=BYTES sets another limit.
const default_limit = 500e6;
const limit = Number(new URLSearchParams(location.search).get('limit')) || default_limit;

const $ = (id) => document.getElementById(id);
const worker_count = Math.max(1, navigator.hardwareConcurrency || 4);

let module = null;      // the compiled converter, shared by every Worker
let unpack_module = null; // the compiled unpacker, likewise
let workers = [];
let batch = null;       // the batch being converted or shown

function megabytes(n) {
    if (n < 1e3) return `${n} B`;
    return n < 1e6 ? `${(n / 1e3).toFixed(1)} kB` : `${(n / 1e6).toFixed(1)} MB`;
}

function wav_path(path) {
    return path.replace(/\.wem$/i, '') + '.wav';
}

function is_wem(name) {
    return name.toLowerCase().endsWith('.wem');
}

// A bank or a package, told by its first bytes as quillmere-unpack tells
// them (BKHD, AKPK), whatever its name.
async function is_container(file) {
    if (file.size < 4) return false;
    try {
        const magic = new TextDecoder('latin1').decode(await file.slice(0, 4).arrayBuffer());
        return magic === 'BKHD' || magic === 'AKPK';
    } catch {
        return false; // unreadable: skipped like any other file
    }
}

// Where a container's members go: beside it, in a folder of its name
// without the extension (game/Sounds.pck: game/Sounds/...).
function members_folder(path) {
    return path.replace(/\.[^./]*$/, '');
}

// Why a member is kept as it is, not converted.
function kept_reason(member) {
    if (member.kind === 'bank') return 'not a .wem';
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

// --- Converting ----------------------------------------------------------

// A Worker with the compiled converter, ready for files.
function new_worker() {
    const worker = new Worker(new URL('./worker.mjs', import.meta.url), { type: 'module' });
    worker.postMessage({ module, unpack_module });
    return worker;
}

function start_workers() {
    workers = [];
    for (let i = 0; i < worker_count; ++i) workers.push({ worker: new_worker(), job: null, index: i });
}

function row_for(job) {
    const tr = document.createElement('tr');
    const path = document.createElement('td');
    path.className = 'path';
    path.textContent = job.path;
    const status = document.createElement('td');
    status.className = 'status';
    status.textContent = 'waiting';
    const result = document.createElement('td');
    result.className = 'result';
    tr.append(path, status, result);
    job.row = tr;
    return tr;
}

function show(job) {
    const [, status, result] = job.row.children;
    job.row.className = job.state;
    job.row.dataset.status = job.status ?? '';
    result.replaceChildren();
    if (job.state === 'done' || job.state === 'kept') {
        status.textContent = job.state === 'done' ? 'converted' : 'kept';
        const a = document.createElement('a');
        a.href = job.url;
        a.download = job.out.split('/').pop();
        a.textContent = `${a.download} (${megabytes(job.wav.size)})`;
        result.append(a);
        if (job.state === 'kept') {
            const why = document.createElement('span');
            why.className = 'why';
            why.textContent = ` ${job.diagnostic}`;
            result.append(why);
        }
    } else if (job.state === 'unpacked') {
        status.textContent = 'unpacked';
        result.textContent = `${job.members} members`;
    } else {
        status.textContent = job.state === 'failed' ? 'failed' : job.state;
        const code = document.createElement('code');
        code.textContent = job.diagnostic;
        result.append(code);
    }
}

function finish(job, message) {
    batch.done_files += 1;
    // A container's bytes are counted as its members'.
    if (!job.container) batch.done_bytes += job.file.size;
    if (job.container && message.failure === undefined && message.status === 0) {
        add_members(job, message.text);
    } else if (message.failure !== undefined) {
        job.state = 'failed';
        job.diagnostic = message.failure;
    } else {
        job.status = message.status;
        job.diagnostic = message.diagnostic;
        if (message.status === 0) {
            job.state = 'done';
            job.wav = message.wav instanceof Blob
                ? message.wav : new Blob([message.wav], { type: 'audio/wav' });
            job.url = URL.createObjectURL(job.wav);
        } else {
            // As a batch run would: the partial output is removed.
            job.state = 'failed';
        }
    }
    show(job);
    update_summary();
}

// A container's members, from its listing: a row each, after the
// container's own; the IMA ADPCM .wem files converted, the others kept.
function add_members(job, text) {
    job.state = 'unpacked';
    const folder = members_folder(job.path);
    const members = [];
    for (const line of text.split('\n')) {
        if (!line) continue;
        const [kind, , , offset, size, codec, path] = line.split('\t');
        const start = Number(offset);
        members.push({ kind, codec: codec === '-' ? null : parseInt(codec, 16),
                       path: `${folder}/${path}`, blob: job.file.slice(start, start + Number(size)) });
    }
    job.members = members.length;
    let after = job.row;
    for (const m of members) {
        const member = { path: m.path, file: m.blob, state: 'waiting' };
        batch.jobs.push(member);
        const row = row_for(member);
        after.after(row);
        after = row;
        if (m.codec === 2) {
            member.out = wav_path(m.path);
            batch.total_bytes += m.blob.size;
            if (m.blob.size > limit) too_large(member);
            else batch.queue.push(member);
        } else {
            member.out = m.path;
            member.state = 'kept';
            batch.done_files += 1;
            member.diagnostic = kept_reason(m);
            member.wav = m.blob;
            member.url = URL.createObjectURL(m.blob);
            show(member);
        }
    }
}

function too_large(job) {
    job.state = 'too large';
    job.diagnostic = `too large for this page: ${megabytes(job.file.size)}, the limit is ${megabytes(limit)}; convert it with the command-line tool`;
    batch.done_files += 1;
    batch.done_bytes += job.file.size;
    show(job);
}

// The next job for an idle Worker. The inputs being converted at once add
// up to the size limit at most (their outputs are held in memory), so large
// files go one or a few at a time and small ones on every Worker.
function next(slot) {
    slot.job = null;
    if (!batch.queue.length) {
        if (workers.every((w) => !w.job)) end_batch();
        return;
    }
    // (A container is listed in place: only its index is read.)
    const held = (job) => (job.container ? 0 : job.file.size);
    const in_flight = workers.reduce((n, w) => n + (w.job ? held(w.job) : 0), 0);
    if (in_flight > 0 && in_flight + held(batch.queue[0]) > limit) return;
    const job = batch.queue.shift();
    slot.job = job;
    job.row.children[1].textContent = job.container ? 'unpacking' : 'converting';
    job.row.dataset.worker = slot.index;
    slot.worker.onmessage = ({ data }) => {
        finish(job, data);
        released(slot);
    };
    // A Worker that dies (the browser stopped it) takes its file with it;
    // a new Worker goes on with the rest.
    slot.worker.onerror = (event) => {
        event.preventDefault();
        slot.worker.terminate();
        finish(job, { failure: `the browser stopped this conversion${event.message ? `: ${event.message}` : ''}` });
        slot.worker = new_worker();
        released(slot);
    };
    slot.worker.postMessage({ id: job.path, input: job.file, list: !!job.container });
}

// A Worker is free: it and any other idle one (held back by the limit) may
// take the next jobs.
function released(slot) {
    slot.job = null;
    for (const w of [slot, ...workers.filter((w) => w !== slot && !w.job)]) next(w);
}

function update_summary() {
    const b = batch;
    const failed = b.jobs.filter((j) => j.state === 'failed' || j.state === 'too large').length;
    const progress = $('progress');
    progress.max = Math.max(1, b.total_bytes);
    progress.value = b.done_bytes;
    let text = `${b.done_files} of ${b.jobs.length} files, ${megabytes(b.done_bytes)} of ${megabytes(b.total_bytes)}`;
    if (failed) text += `; ${failed} failed`;
    if (b.skipped) text += `; ${b.skipped} other files skipped`;
    if (b.ended) text += `. Done in ${((b.ended - b.started) / 1000).toFixed(2)} s.`;
    $('summary').textContent = text;
}

function end_batch() {
    if (batch.ended) return;
    batch.ended = performance.now();
    document.body.dataset.elapsed = (batch.ended - batch.started).toFixed(1);
    update_summary();
    const results = batch.jobs.filter((j) => j.state === 'done');
    results.push(...batch.jobs.filter((j) => j.state === 'kept'));
    const zip_size = results.reduce((n, j) => n + j.wav.size + 2 * j.out.length + 200, 22);
    $('zip').disabled = results.length === 0 || zip_size >= 2 ** 32;
    if (zip_size >= 2 ** 32) $('zip').title = 'over 4 GB: save into a folder or download the files one by one';
    $('save').disabled = results.length === 0;
    for (const id of ['files', 'folder']) $(id).disabled = false;
    document.body.dataset.state = 'done';
}

async function start_batch(found) {
    if (batch && !batch.ended) return;
    for (const job of batch?.jobs ?? []) if (job.url) URL.revokeObjectURL(job.url);
    const taken = [];
    for (const f of found) {
        if (is_wem(f.path)) taken.push({ ...f, out: wav_path(f.path), state: 'waiting' });
        else if (await is_container(f.file)) taken.push({ ...f, container: true, state: 'waiting' });
    }
    const jobs = taken.sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
    batch = {
        jobs, queue: [], skipped: found.length - jobs.length,
        total_bytes: jobs.reduce((n, j) => n + (j.container ? 0 : j.file.size), 0),
        done_files: 0, done_bytes: 0, started: performance.now(), ended: 0,
    };
    const tbody = $('rows').tBodies[0];
    tbody.replaceChildren(...jobs.map(row_for));
    for (const job of jobs) {
        if (!job.container && job.file.size > limit) too_large(job);
        else batch.queue.push(job);
    }
    $('batch').hidden = false;
    $('zip').disabled = $('save').disabled = true;
    for (const id of ['files', 'folder']) $(id).disabled = true;
    document.body.dataset.state = 'converting';
    update_summary();
    if (!batch.queue.length) {
        end_batch();
        return;
    }
    for (const slot of workers) next(slot);
}

// --- Results -------------------------------------------------------------

function download(blob, name) {
    const a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    a.download = name;
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 60_000);
}

// The zip: every converted file under its path, stored as it is (PCM
// hardly compresses); names in UTF-8. Files are read a slice at a time and
// the zip is gathered into Blobs as it grows, so that neither a large file
// nor the whole zip need be in memory at once.
const slice_size = 4 << 20;
async function make_zip(jobs) {
    let zip_blob = new Blob([]);
    let parts = [], held = 0;
    let failed = null, done = false;
    const zip = new Zip((err, chunk, final) => {
        if (err) failed = err;
        parts.push(chunk);
        held += chunk.length;
        if (held >= 4 * slice_size || final) {
            zip_blob = new Blob([zip_blob, ...parts]);
            parts = [];
            held = 0;
        }
        if (final) done = true;
    });
    for (const job of jobs) {
        const entry = new ZipPassThrough(job.out);
        zip.add(entry);
        const size = job.wav.size;
        if (size === 0) entry.push(new Uint8Array(0), true);
        for (let at = 0; at < size; at += slice_size) {
            const end = Math.min(size, at + slice_size);
            entry.push(new Uint8Array(await job.wav.slice(at, end).arrayBuffer()), end === size);
            if (failed) throw failed;
        }
    }
    zip.end();
    if (failed) throw failed;
    if (!done) throw new Error('the zip was not completed');
    return new Blob([zip_blob], { type: 'application/zip' });
}

// What the zip and the folder hold: every converted file, and every member
// kept as it was.
function results() {
    return batch.jobs.filter((j) => j.state === 'done' || j.state === 'kept');
}

async function save_zip() {
    const jobs = results();
    $('zip').disabled = true;
    try {
        download(await make_zip(jobs), 'quillmere.zip');
    } finally {
        $('zip').disabled = false;
    }
}

async function save_to_folder() {
    let root;
    try {
        root = await window.showDirectoryPicker({ mode: 'readwrite' });
    } catch {
        return; // the user cancelled
    }
    for (const job of results()) {
        const names = job.out.split('/');
        let dir = root;
        for (const name of names.slice(0, -1))
            dir = await dir.getDirectoryHandle(name, { create: true });
        const handle = await dir.getFileHandle(names.at(-1), { create: true });
        const writable = await handle.createWritable();
        await writable.write(job.wav);
        await writable.close();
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
    $('zip').addEventListener('click', save_zip);
    if ('showDirectoryPicker' in window) {
        $('save').hidden = false;
        $('save').addEventListener('click', save_to_folder);
    }

    [module, unpack_module] = await Promise.all([compile(), compile(unpack_core_url)]);
    start_workers();
    $('ready').textContent = `Ready: ${worker_count} conversions at a time. Files up to ${megabytes(limit)}.`;
    document.body.dataset.state = 'ready';
}

main().catch((e) => {
    $('ready').textContent = `The converter could not be loaded: ${e.message ?? e}`;
    document.body.dataset.state = 'broken';
});

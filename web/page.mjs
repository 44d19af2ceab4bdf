// The page: collects .wem files, banks and packages (chosen, or dropped,
// folders walked recursively), with the info files and word lists that
// name their members, and does with them what quillmere-unpack --wav does
// with a folder that holds them: the plan of --wav (its -l --wav, run by
// the unpacker's own C++ in a Worker over all the files at once) says what
// becomes of each member and .wem and where it goes; the IMA ADPCM ones are
// converted by the converter and the 16-bit PCM ones by the unpacker's
// --wav, in as many Workers as the machine has cores; the others are kept
// as they are, and prefetch copies whose whole sound is there are skipped.
// It offers each converted file and each member kept as it is, a zip of the
// whole tree and, where the browser can, a folder to write the tree into.
// A file that fails shows the tool's diagnostic and is never offered: its
// partial output is dropped.
//
// Outputs go to the origin's private file system (OPFS) as the Workers
// write them, a file a Worker and message holding the outputs back to back;
// the page keeps only where each lies. Memory stays the same whatever the
// inputs' size: downloads, the zip (made in a Worker of its own, into OPFS
// too) and the folder save read the outputs from disk. The rows are drawn
// as the list is scrolled, only those in view, so that a game's 10,000
// members keep the page responsive.
import { compile, unpack_core_url, names_files, names_kind, relabel } from './quillmere.mjs';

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

function is_wem(name) {
    return name.toLowerCase().endsWith('.wem');
}

// A bank or a package: named .bnk or .pck (in any letter case). The
// unpacker tells which by its first bytes, whatever the name says, and
// reports a file that is neither.
function is_container(name) {
    return /\.(bnk|pck)$/i.test(name);
}

// --- Names files ---------------------------------------------------------

// Which files name the members, and as what (names_kind: 'xml', 'json' or
// 'words'), or null for none: every SoundbanksInfo.xml and .json, whatever
// its content (as --wav reads those of a folder); any other .xml whose
// content is XML, .json whose content is JSON, and .txt that is UTF-8 text
// (a word list), each as if it were given with --names. Any other file is
// skipped.
const info_file = /(^|\/)soundbanksinfo\.(xml|json)$/i;
function may_name(path) {
    return /\.(xml|json|txt)$/i.test(path);
}

async function names_taken(f) {
    const kind = await names_kind(f.file);
    if (info_file.test(f.path)) return kind;
    const extension = f.path.slice(f.path.lastIndexOf('.') + 1).toLowerCase();
    if (extension === 'xml' || extension === 'json') return kind === extension ? kind : null;
    return kind === 'words' && (await is_text(f.file)) ? kind : null;
}

// Whether a file's first 64 KiB are UTF-8 text, with no NUL.
async function is_text(file) {
    const bytes = new Uint8Array(await file.slice(0, 64 << 10).arrayBuffer());
    if (bytes.includes(0)) return false;
    try {
        new TextDecoder('utf-8', { fatal: true }).decode(bytes, { stream: true });
        return true;
    } catch {
        return false;
    }
}

const names_detail = {
    xml: 'read as names: an info file in XML',
    json: 'read as names: an info file in JSON',
    words: 'read as names: a word list (bank names)',
};

// --- What becomes of each member -------------------------------------------

// Why a row is kept as it is, byte for byte: the plan's action, and once
// its container's listing is in, the member's codec (row.listed). A
// prefetch copy holds only the start of a streamed sound: whatever its
// codec, converting it would fail past its end.
function kept_reason(row) {
    if (row.action === 'keep-prefetch')
        return 'holds only the start of a streamed sound (a prefetch copy), whose whole sound is not among these files';
    const m = row.listed;
    if (!m) return 'neither IMA ADPCM nor 16-bit PCM';
    if (m.codec === null) return 'no codec: not a RIFF/RIFX .wem with a "fmt " chunk';
    const codec = `codec 0x${m.codec.toString(16).padStart(4, '0')}`;
    if (m.codec === 0x0001 || m.codec === 0xfffe) return `${codec}, PCM but not 16-bit PCM in a form that --wav converts`;
    return `${codec}, neither IMA ADPCM (0x0002) nor 16-bit PCM`;
}

// Where the whole sound of a skipped prefetch copy is: a stream of its id
// in the same package, else a loose <id>.wem among the files (the first by
// path), as --wav looks for it.
function skipped_reason(row) {
    const id = row.listed?.id;
    const whole = id && (row.of.rows.find((r) => r.listed?.kind === 'stream' && r.listed.id === id && r.out) ??
                         batch.loose.find((j) => j.out && j.path.split('/').pop().toLowerCase() === `${id}.wem`));
    return whole ? `a prefetch copy, the whole sound is ${whole.out}`
                 : 'a prefetch copy, whose whole sound is among these files';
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

// Jobs for an idle Worker: the plan, or a container's listing, alone;
// else files in order, up to a share of those left (guided: smaller as the
// batch nears its end, so that the Workers end together) and batch_files.
// A File's size is not asked for here (each costs the page a call to the
// browser): the plan gives it. Members of one container go with the
// container's File and their places in it, so that the Worker reads them
// in one piece, batch_bytes at most.
function take_jobs() {
    const q = batch.queue;
    if (q[0].plan || q[0].listing) return { single: q.shift() };
    const jobs = [];
    const share = Math.max(1, Math.min(batch_files, Math.ceil(q.length / (2 * worker_count))));
    let bytes = 0;
    while (q.length && !q[0].plan && !q[0].listing && jobs.length < share) {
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
        if (taken.single?.plan) {
            slot.jobs = [taken.single];
            slot.worker.postMessage({
                plan: true,
                files: batch.inputs.map((j) => ({ path: j.path, data: j.file })),
                names: batch.jobs.filter((j) => j.state === 'names').map((j) => j.entry),
            });
        } else if (taken.single) {
            slot.jobs = [taken.single];
            slot.worker.postMessage({ list: true, n: taken.single.of.n, input: taken.single.of.file });
        } else if (taken.jobs.length) {
            slot.jobs = taken.jobs;
            batch.workers_used.add(slot.index);
            const source = taken.jobs.every((j) => j.source && j.source === taken.jobs[0].source)
                ? taken.jobs[0].source : null;
            const store = `w${slot.index}.bin`;
            for (const j of taken.jobs) j.state = 'converting';
            slot.worker.postMessage({
                folder: batch.folder, store, source, limit,
                jobs: taken.jobs.map((j) => (source ? { n: j.n, offset: j.offset, size: j.bytes, pcm: j.pcm }
                                                    : { n: j.n, input: j.file, pcm: j.pcm })),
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
        const single = slot.jobs?.length === 1 && (slot.jobs[0].plan || slot.jobs[0].listing) ? slot.jobs[0] : null;
        for (const r of data.results) {
            if (single?.plan) planned(r);
            else if (single) listed(single, r);
            else finish(batch.jobs[r.n], r, data.store);
        }
        release(slot);
    };
    // A Worker that dies (the browser stopped it) takes its files with it;
    // a new Worker goes on with the rest.
    slot.worker.onerror = (event) => {
        event.preventDefault();
        slot.worker.terminate();
        const failure = `the browser stopped this conversion${event.message ? `: ${event.message}` : ''}`;
        if (slot.jobs?.[0]?.plan) {
            planned({ failure });
        } else if (slot.jobs?.[0]?.listing) {
            listed(slot.jobs[0], { failure });
        } else {
            // (Its store goes with it: the outputs it held are failures too.)
            const lost = new Set(slot.jobs ?? []);
            for (const job of batch.jobs)
                if (job.state === 'done' && job.store === `w${slot.index}.bin`) lost.add(job);
            for (const job of lost) finish(job, { failure });
        }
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
    batch.done_bytes += job.bytes ?? 0;
    if (r.too_large === 'limit') {
        too_large(job, `too large for this page: ${megabytes(job.bytes)}, the limit is ${megabytes(limit)}; convert it with the command-line tool`);
    } else if (r.too_large) {
        too_large(job, `too large for the storage this browser grants (${r.detail})`);
    } else if (r.failure !== undefined) {
        job.state = 'failed';
        job.diagnostic = r.failure;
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

function fail(job, line) {
    job.state = 'failed';
    job.diagnostic = line;
    batch.failed.push(job);
}

// The plan: { failure } (the browser's), or { planned: { status, diagnostic,
// text } }, the output of quillmere-unpack -l --wav over the batch's files.
// A names file that fails ends the plan with its line: its row says so,
// and the plan is made again without it. A container that breaks a rule of
// its layout is a line of its own: its row fails with it, and the plan goes
// on with the others. Then each line of the plan is a row and a job.
function planned(r) {
    const inputs = batch.inputs;
    if (r.failure !== undefined) {
        for (const job of inputs) fail(job, r.failure);
        batch.done_files += inputs.length;
        order_rows();
        return;
    }
    const { status, diagnostic, text } = r.planned;
    batch.planned = performance.now();
    const lines = diagnostic.split('\n').filter(Boolean);
    const names = batch.jobs.filter((j) => j.state === 'names');
    if (status !== 0) {
        const bad = names.find((j) => lines.some((l) => l.includes(j.entry.path)));
        if (bad) {
            fail(bad, relabel(lines.find((l) => l.includes(bad.entry.path)), [bad.entry]));
            batch.queue.unshift({ plan: true });
            redraw();
            return;
        }
    }
    const by_input = new Map(inputs.map((j) => [j.path, j]));
    const others = [];
    for (const line of lines) {
        if (line.startsWith('warning: ')) {
            batch.warnings.push(relabel(line, names.map((j) => j.entry)));
            continue;
        }
        // "/in/PATH: LINE", PATH a file of the batch (whose name may hold
        // ": " itself).
        let job = null, at = -1;
        for (let k = line.indexOf(': '); k >= 0 && !job; k = line.indexOf(': ', k + 1)) {
            job = line.startsWith('/in/') ? by_input.get(line.slice(4, k)) ?? null : null;
            at = k;
        }
        if (job) fail(job, line.slice(at + 2));
        else others.push(line);
    }
    for (const line of text.split('\n')) {
        if (!line) continue;
        const [action, input, offset, size, out] = line.split('\t');
        const source = by_input.get(input);
        if (!source || source.state === 'failed') continue;
        const converted = action === 'convert' || action === 'pcm';
        let row = source;
        if (source.container) {
            // (Its Blob is sliced when it is needed: a slice costs the page a
            // call to the browser, too many for thousands of members at
            // once.)
            row = {
                n: batch.jobs.length, path: converted ? out.replace(/\.wav$/, '.wem') : out,
                state: 'waiting', of: source, source: source.file, offset: Number(offset), bytes: Number(size),
            };
            batch.jobs.push(row);
            source.rows.push(row);
        } else {
            source.bytes = Number(size);
        }
        row.action = action;
        row.planned = true;
        if (action === 'skip-prefetch') {
            row.state = 'skipped';
            row.why = skipped_reason(row);
            batch.done_files += 1;
            batch.skipped_prefetch += 1;
        } else if (converted) {
            row.pcm = action === 'pcm';
            row.out = claim(row, out);
            batch.queue.push(row);
        } else {
            row.out = claim(row, out);
            row.state = 'kept';
            row.why = kept_reason(row);
            if (!source.container) {
                row.source = row.file;
                row.offset = 0;
            }
            row.size = row.bytes;
            batch.done_files += 1;
        }
    }
    for (const job of inputs) {
        if (job.container && job.state !== 'failed') {
            job.state = 'unpacked';
            job.members = job.rows.length;
            // The listing (-l): the members' codecs and ids, for the rows
            // that say why they are kept or skipped.
            if (job.rows.some((m) => m.state === 'kept' || m.state === 'skipped'))
                batch.queue.push({ listing: true, of: job });
        } else if (job.state !== 'failed' && !job.planned) {
            fail(job, others[0] ?? 'the plan has no line for it');
        }
        if (job.container || job.state === 'failed') batch.done_files += 1;
    }
    order_rows();
}

// A container's listing: { failure }, or { listed: { status, diagnostic,
// text } }, the output of quillmere-unpack -l on it: each member's kind, id
// and codec, found by where it lies, for the reasons of the rows kept or
// skipped. (Without it they give the plan's reason alone.)
function listed(job, r) {
    if (r.failure !== undefined || r.listed.status !== 0) return;
    const by_place = new Map();
    for (const line of r.listed.text.split('\n')) {
        if (!line) continue;
        const [kind, id, , offset, size, codec] = line.split('\t');
        if (kind === 'bank') continue;
        const key = `${offset}:${size}`;
        if (!by_place.has(key)) by_place.set(key, []);
        by_place.get(key).push({ kind, id, codec: codec === '-' ? null : parseInt(codec, 16) });
    }
    const container = job.of;
    for (const m of container.rows) m.listed = by_place.get(`${m.offset}:${m.bytes}`)?.shift() ?? null;
    for (const m of container.rows) {
        if (m.state === 'kept') m.why = kept_reason(m);
        else if (m.state === 'skipped') m.why = skipped_reason(m);
    }
    redraw();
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
    skipped: 'skipped', names: 'names',
};

function fill_row(tr, job) {
    const drawn = `${job.state}\n${job.why ?? ''}`;
    if (tr.job === job && tr.drawn === drawn) return;
    tr.job = job;
    tr.drawn = drawn;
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
    } else if (job.state === 'skipped' || job.state === 'names') {
        const why = document.createElement('span');
        why.className = 'why';
        why.textContent = job.why;
        result.append(why);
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
    if (b.skipped_prefetch) text += `; ${plural(b.skipped_prefetch, 'prefetch copy skipped', 'prefetch copies skipped')}`;
    if (b.skipped.length) text += `; ${plural(b.skipped.length, 'other file skipped', 'other files skipped')}`;
    if (b.ended) text += `. Done in ${((b.ended - b.started) / 1000).toFixed(2)} s.`;
    $('summary').textContent = text;
    $('only-failed-count').textContent = `${failed + b.too_large}`;
    for (const id of ['copy-failed', 'save-failed']) $(id).disabled = failed + b.too_large === 0;
    if (b.warnings.length !== b.warnings_shown) {
        b.warnings_shown = b.warnings.length;
        show_list('warnings', b.warnings, plural(b.warnings.length, 'warning about names', 'warnings about names'));
    }
}

// A list below the rows (its <details>, summary and items), hidden when
// empty.
function show_list(id, lines, summary) {
    $(id).hidden = lines.length === 0;
    $(`${id}-count`).textContent = summary;
    $(`${id}-list`).replaceChildren(...lines.slice(0, 10000).map((line) => {
        const li = document.createElement('li');
        li.textContent = line;
        return li;
    }));
}

// --- Ending a batch ------------------------------------------------------

function end_batch() {
    if (batch.ended) return;
    batch.ended = performance.now();
    // The batch's figures, for scripts that drive the page.
    const count = (state) => batch.jobs.filter((j) => j.state === state).length;
    Object.assign(document.body.dataset, {
        elapsed: (batch.ended - batch.started).toFixed(1),
        planned: batch.planned ? (batch.planned - batch.started).toFixed(1) : '',
        converted: count('done'), failed: count('failed'), kept: count('kept'),
        skippedPrefetch: count('skipped'), names: count('names'),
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

const by_path = (a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0);

// A batch: the .wem files, banks and packages found (two of one path: the
// first), and the names files among the others; the rest skipped. The
// names files are made ready (an XML one as JSON) here, where the page's
// DOMParser is; then the plan is the first job.
let starting = false;
async function start_batch(found) {
    if (starting || (batch && !batch.ended)) return;
    starting = true;
    try {
        await start_batch_of(found);
    } finally {
        starting = false;
    }
}

async function start_batch_of(found) {
    const started = performance.now();
    const previous = batch;
    const inputs = [], skipped = [], named = [], twice = [];
    const seen = new Set();
    for (const f of found) {
        if (is_wem(f.path) || is_container(f.path)) {
            if (seen.has(f.path)) {
                twice.push({ ...f, state: 'failed', diagnostic: 'another file of this path was given: only the first is read' });
                continue;
            }
            seen.add(f.path);
            inputs.push({ ...f, state: is_container(f.path) ? 'unpacking' : 'waiting',
                          container: is_container(f.path), rows: [] });
        } else if (may_name(f.path)) {
            const kind = await names_taken(f).catch(() => null);
            if (kind === null) skipped.push(f.path);
            else named.push({ ...f, state: 'names', kind, why: names_detail[kind] });
        } else {
            skipped.push(f.path);
        }
    }
    inputs.sort(by_path);
    const jobs = [...inputs, ...named, ...twice].sort(by_path);
    batch = {
        jobs, inputs, queue: [], rows: [], failed: [], outputs: new Map(),
        loose: inputs.filter((j) => !j.container), skipped, warnings: [], warnings_shown: -1,
        too_large: 0, output_bytes: 0, workers_used: new Set(), skipped_prefetch: 0,
        done_files: named.length, done_bytes: 0, started, ended: 0,
        folder: `batch-${Date.now()}-${Math.random().toString(36).slice(2, 8)}`,
    };
    jobs.forEach((job, n) => { job.n = n; });
    for (const job of twice) {
        batch.failed.push(job);
        batch.done_files += 1;
    }
    for (const job of named) {
        try {
            [job.entry] = await names_files([job.file], [job.path]);
            job.entry.path = `/names/${job.n}/names`;
        } catch (e) {
            job.state = 'failed';
            job.diagnostic = e?.diagnostic ?? `the browser failed: ${e?.message ?? e}`;
            batch.failed.push(job);
        }
    }
    if (inputs.length) batch.queue.push({ plan: true });
    // The outputs of this batch live in a folder of its own, held by a lock
    // for as long as the page shows it; the last batch's goes.
    await new Promise((held) => {
        navigator.locks.request(batch.folder, () => new Promise((release) => {
            batch.release_lock = release;
            held();
        }));
    });
    if (previous) forget(previous);
    show_list('skipped', skipped, plural(skipped.length, 'other file skipped', 'other files skipped'));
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
            : j.state === 'unpacked' ? plural(j.members, 'member', 'members')
            : j.state === 'skipped' || j.state === 'names' ? j.why : j.diagnostic ?? '';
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

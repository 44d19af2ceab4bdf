// The page: collects .wem files, banks and packages (chosen, or dropped,
// folders walked recursively, or opened with the page as an installed
// app), with the info files and word lists that name their members, and
// does with them what quillmere-unpack --wav does with a folder that holds
// them. The plan of --wav (its -l --wav, run by the unpacker's own C++ in
// a Worker over the banks and packages at once, the loose .wem files
// among them by name) says what becomes of each member and where it goes;
// the loose .wem files are converted, or kept, by the Workers as --wav
// does a folder's; the IMA ADPCM members are converted by the converter's
// code and the 16-bit PCM ones by the unpacker's --wav, in as many Workers
// as the machine has cores; the others are kept as they are, and prefetch
// copies whose whole sound is there are skipped. It offers each converted
// file and each member kept as it is, a zip of the whole tree or of the
// rows picked and, where the browser can, a folder to write them into. A
// file that fails shows the tool's diagnostic and is never offered: its
// partial output is dropped.
//
// The list is a workbench: a search box filters the rows as one types,
// the columns sort, each sound plays (decoded on demand in a Worker of
// its own when its row is not converted yet) through one audio element,
// with its waveform drawn beside, and rows are picked for a zip of their
// own.
//
// Outputs go to the origin's private file system (OPFS) as the Workers
// write them, a file a Worker and message holding the outputs back to back;
// the page keeps only where each lies. Memory stays the same whatever the
// inputs' size: downloads, the zip (made in a Worker of its own, into OPFS
// too) and the folder save read the outputs from disk. The rows are drawn
// as the list is scrolled, only those in view, so that a game's 10,000
// members keep the page responsive.
import { compile, unpack_core_url, names_files, names_kind, relabel, repack } from './quillmere.mjs';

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
// loose files (each File handed over costs the page a call to the browser,
// which waits on the browser's busy process: 16 of them a task of 10 to 20
// ms, 64 one of 20 to 60) or members (pieces of one File, read at once), or
// this many bytes of input.
const batch_files = 16, batch_members = 256, batch_bytes = 16 << 20;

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

// The codecs a .wem may hold besides those converted here, by format tag,
// as the rows name them.
const codec_names = { 0xffff: 'Vorbis', 0x3040: 'Opus', 0x3041: 'Opus', 0x0165: 'XMA', 0x0166: 'XMA2',
                      0x0001: 'PCM', 0xfffe: 'PCM (extensible)', 0x0002: 'IMA ADPCM' };

// A format tag as the rows show it: 'codec 0xffff (Vorbis)'.
function codec_text(codec) {
    return `codec 0x${codec.toString(16).padStart(4, '0')} (${codec_names[codec] ?? 'unknown'})`;
}

// Why a row is kept as it is, byte for byte: the plan's action, and the
// codec, from its container's listing (row.listed) or its own header
// (row.info, a loose .wem's). A prefetch copy holds only the start of a
// streamed sound: whatever its codec, converting it would fail past its
// end. A kept codec cannot be played here either.
function kept_reason(row) {
    if (row.action === 'keep-prefetch')
        return 'holds only the start of a streamed sound (a prefetch copy), whose whole sound is not among these files';
    const codec = row.listed ? row.listed.codec : row.info ? row.info.codec : undefined;
    if (codec === undefined) return 'neither IMA ADPCM nor 16-bit PCM';
    if (codec === null) return 'no codec: not a RIFF/RIFX .wem with a "fmt " chunk, so it cannot be played here';
    if (codec === 0x0001 || codec === 0xfffe)
        return `${codec_text(codec)}, PCM but not 16-bit PCM in a form that --wav converts, so it cannot be played here`;
    return `${codec_text(codec)}, neither IMA ADPCM (0x0002) nor 16-bit PCM, so it cannot be played here`;
}

// Where the whole sound of a skipped prefetch copy is: a stream of its id
// in the same package, else a loose <id>.wem among the files (the first by
// path), as --wav looks for it; null if neither is known.
function whole_sound(row) {
    const id = row.listed?.id;
    if (!id) return null;
    return row.of.rows.find((r) => r.listed?.kind === 'stream' && r.listed.id === id && r.out) ??
        batch.loose.find((j) => j.path.split('/').pop().toLowerCase() === `${id}.wem`) ?? null;
}

function skipped_reason(row) {
    const whole = whole_sound(row);
    const out = whole && (whole.out ?? (whole.container === false ? with_wav(whole.path) : null));
    return out ? `a prefetch copy, the whole sound is ${out}`
               : 'a prefetch copy, whose whole sound is among these files';
}

// A path with its last extension replaced, as --wav names a loose .wem's
// output: .wav converted, .wem kept.
function with_extension(path, extension) {
    return `${path.slice(0, path.lastIndexOf('.'))}${extension}`;
}
const with_wav = (path) => with_extension(path, '.wav');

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
        workers.push({ worker: new_worker(), pending: [], index: i });
}

// Jobs for an idle Worker: the plan, or a container's headers, alone; else
// files in order, up to a share of those left (guided: smaller as the
// batch nears its end, so that the Workers end together) and batch_files.
// A File's size is not asked for here (each costs the page a call to the
// browser): the Worker tells it. Members of one container go with the
// container's File and their places in it, so that the Worker reads them
// in one piece, batch_bytes at most; each loose File is handed over once,
// to the Worker that converts it.
function take_jobs() {
    const q = batch.queue;
    if (q[0].plan || q[0].heads) return { single: q.shift() };
    const jobs = [];
    const most = q[0].source ? batch_members : batch_files;
    const share = Math.max(1, Math.min(most, Math.ceil(q.length / (2 * worker_count))));
    let bytes = 0;
    while (q.length && !q[0].plan && !q[0].heads && jobs.length < share) {
        if (jobs.length && (q[0].source ?? null) !== (jobs[0].source ?? null)) break;
        if (jobs.length && q[0].source && bytes + q[0].bytes > batch_bytes) break;
        const job = q.shift();
        jobs.push(job);
        bytes += job.bytes ?? 0;
    }
    return { jobs };
}

// A Worker is given up to two messages at a time (slot.pending, each the
// jobs of one), so that it never waits for the page between them; the
// plan and a container's headers go alone.
const in_flight = 2;
function dispatch(slot) {
    const busy = () => slot.pending.length >= in_flight || slot.pending.some((p) => p[0].plan || p[0].heads);
    // (One message a task: each File handed over is a call to the browser.)
    if (batch.queue.length && !busy()) {
        // (The plan goes to an idle Worker.)
        if ((batch.queue[0].plan || batch.queue[0].heads) && slot.pending.length) return;
        const taken = take_jobs();
        if (taken.single?.plan) {
            // The banks and packages, and the loose .wem files by name
            // alone (empty): the plan's lines for the members of the
            // containers need only know that they are there.
            slot.pending.push([taken.single]);
            slot.worker.postMessage({
                plan: true,
                files: batch.inputs.map((j) => ({ path: j.path, data: j.container ? j.file : new Blob() })),
                names: batch.jobs.filter((j) => j.state === 'names').map((j) => j.entry),
            });
        } else if (taken.single) {
            slot.pending.push([taken.single]);
            slot.worker.postMessage({
                heads: true, source: taken.single.of.file,
                places: taken.single.rows.map((r) => [r.n, r.offset, r.bytes]),
            });
        } else if (taken.jobs.length) {
            slot.pending.push(taken.jobs);
            batch.workers_used.add(slot.index);
            const source = taken.jobs[0].source ?? null;
            const store = `w${slot.index}.bin`;
            for (const j of taken.jobs) j.state = 'converting';
            slot.worker.postMessage({
                folder: batch.folder, store, source, limit,
                jobs: taken.jobs.map((j) => (source ? { n: j.n, offset: j.offset, size: j.bytes, pcm: j.pcm }
                                                    : { n: j.n, input: j.file })),
            });
        }
    }
    redraw();
    if (batch.queue.length && !busy()) soon(() => dispatch(slot));
    if (!batch.queue.length && !batch.planning && !batch.listing && workers.every((w) => !w.pending.length)) end_batch();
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
        if (data.listings) {
            listed(data.listings);
            release(slot);
            return;
        }
        if (data.heads) {
            for (const [n, info] of data.heads) batch.jobs[n].info = info;
            dirty();
            release(slot);
            return;
        }
        const single = slot.pending[0]?.[0]?.plan ? slot.pending[0][0] : null;
        if (single) {
            planned(data.results[0]);
            // (After the plan its Worker lists the containers: the others
            // take the members meanwhile.)
            if (data.listing_next) {
                for (const w of workers) soon(() => dispatch(w));
                return;
            }
            release(slot);
            return;
        }
        // The results a few hundred a task; the Worker is free once all are
        // in (it has its next message already).
        const results = data.results;
        const take = (from) => {
            for (const r of results.slice(from, from + result_slice)) finish(batch.jobs[r.n], r, data.store);
            if (from + result_slice < results.length) soon(() => take(from + result_slice));
            else release(slot);
        };
        take(0);
    };
    // A Worker that dies (the browser stopped it) takes its files with it;
    // a new Worker goes on with the rest.
    slot.worker.onerror = (event) => {
        event.preventDefault();
        slot.worker.terminate();
        const failure = `the browser stopped this conversion${event.message ? `: ${event.message}` : ''}`;
        const lost = new Set();
        for (const jobs of slot.pending) {
            if (jobs[0].plan) planned({ failure });
            else if (!jobs[0].heads) for (const job of jobs) lost.add(job);
        }
        // (Its store goes with it: the outputs it held are failures too.)
        for (const job of batch.jobs)
            if (job.state === 'done' && job.store === `w${slot.index}.bin`) lost.add(job);
        for (const job of lost) finish(job, { failure });
        slot.pending = [];
        slot.closed?.();
        slot.worker = new_worker();
        listen(slot);
        for (const w of workers) soon(() => dispatch(w));
    };
}

// A Worker has answered its first message: it and any other Worker with
// room may take the next jobs, each in a task of its own (handing a File
// to a Worker costs the page a call to the browser for its size: a few
// dozen files a task, no more).
function release(slot) {
    slot.pending.shift();
    for (const w of [slot, ...workers.filter((w) => w !== slot && w.pending.length < in_flight)]) soon(() => dispatch(w));
}

// A step of the batch, as a task of its own, after those asked for before.
// (Not a timer: the timers of a page in the background run once a second,
// and after a few minutes once a minute, and a batch is thousands of
// steps. A message the page posts to itself is not held back.)
const steps = [];
const step_channel = new MessageChannel();
step_channel.port1.onmessage = () => steps.shift()();
function soon(task) {
    steps.push(task);
    step_channel.port2.postMessage(null);
}

function finish(job, r, store) {
    batch.done_files += 1;
    if (r.bytes !== undefined) job.bytes = r.bytes;
    if (r.info) job.info = r.info;
    batch.done_bytes += job.bytes ?? 0;
    const loose = job.container === false;
    if (r.too_large === 'limit') {
        too_large(job, `too large for this page: ${megabytes(job.bytes)}, the limit is ${megabytes(limit)}; convert it with the command-line tool`);
    } else if (r.too_large) {
        too_large(job, `too large for the storage this browser grants (${r.detail})`);
    } else if (r.failure !== undefined) {
        job.state = 'failed';
        job.diagnostic = r.failure;
    } else if (r.kept) {
        // A loose .wem that --wav keeps as it is.
        job.action = 'keep';
        job.state = 'kept';
        job.out = claim(job, with_extension(job.path, '.wem'));
        job.source = job.file;
        job.offset = 0;
        job.size = job.bytes;
        job.why = kept_reason(job);
    } else {
        job.status = r.status;
        job.diagnostic = r.diagnostic;
        if (r.status === 0) {
            // The output: bytes r.at to r.at + r.size of the Worker's store.
            if (loose) job.out = claim(job, with_wav(job.path));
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
    // A loose <id>.wem is the whole sound of the prefetch copies of its id.
    if (loose && batch.skipped_rows.length)
        for (const row of batch.skipped_rows) row.why = skipped_reason(row);
    dirty();
}

function fail(job, line) {
    job.state = 'failed';
    job.diagnostic = line;
    batch.failed.push(job);
}

// The plan: { failure } (the browser's), or { planned: { status, diagnostic,
// text } }, the output of quillmere-unpack -l --wav over the batch's
// containers (and its loose files by name). A names file that fails ends
// the plan with its line: its row says so, and the plan is made again
// without it. A container that breaks a rule of its layout is a line of
// its own: its row fails with it, and the plan goes on with the others.
// Then each line of the plan for a member is a row and a job.
function planned(r) {
    const containers = batch.inputs.filter((j) => j.container);
    if (r.failure !== undefined) {
        for (const job of containers) fail(job, r.failure);
        batch.done_files += containers.length;
        order_rows();
        return;
    }
    const { status, diagnostic, text } = r.planned;
    batch.planned = performance.now();
    if (r.times) document.body.dataset.planTimes = r.times.map((t) => t.toFixed(0)).join(' ');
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
    const by_input = new Map(containers.map((j) => [j.path, j]));
    // The loose .wem files went to the plan empty, so its lines about them
    // (that they hold no RIFF header) are not theirs: each is converted on
    // its own, with its own lines.
    const loose = new Set(batch.inputs.filter((j) => !j.container).map((j) => j.path));
    const of_loose = (line) => {
        for (let k = line.indexOf(': ', 13); k >= 0; k = line.indexOf(': ', k + 1))
            if (loose.has(line.slice(13, k))) return true;
        return false;
    };
    const others = [];
    for (const line of lines) {
        if (line.startsWith('warning: /in/') && of_loose(line)) continue;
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
    // The lines a few thousand at a time, each slice a task of its own (a
    // task of the page's lasts no more than some tens of milliseconds):
    // the members of each slice go to the Workers as soon as it is read,
    // before the loose files still waiting.
    const lines_of_plan = text.split('\n');
    batch.planning = true;
    let queued = 0;
    const slice = (from) => {
        const members = plan_lines(lines_of_plan.slice(from, from + plan_slice), by_input);
        batch.queue.splice(queued, 0, ...members);
        queued += members.length;
        if (from + plan_slice < lines_of_plan.length) {
            soon(() => slice(from + plan_slice));
        } else {
            planned_containers(containers);
        }
        for (const w of workers) soon(() => dispatch(w));
    };
    slice(0);
}

// Lines of the plan, results of a message and lines of a listing read in
// one task.
const plan_slice = 1000, result_slice = 128, listing_slice = 2000;

// Lines of the plan (of the containers by_input gives by path): a row for
// each, its state, and its output claimed; the rows to convert, in order.
function plan_lines(lines, by_input) {
    const members = [];
    for (const line of lines) {
        if (!line) continue;
        const [action, input, offset, size, out] = line.split('\t');
        const source = by_input.get(input);
        if (!source || source.state === 'failed') continue;
        const converted = action === 'convert' || action === 'pcm';
        // (Its Blob is sliced when it is needed: a slice costs the page a
        // call to the browser, too many for thousands of members at once.)
        const row = {
            n: batch.jobs.length, path: converted ? out.replace(/\.wav$/, '.wem') : out,
            state: 'waiting', of: source, source: source.file, offset: Number(offset), bytes: Number(size),
            action, planned: true,
        };
        batch.jobs.push(row);
        source.rows.push(row);
        if (action === 'skip-prefetch') {
            row.state = 'skipped';
            row.why = skipped_reason(row);
            batch.done_files += 1;
            batch.skipped_prefetch += 1;
            batch.skipped_rows.push(row);
        } else if (converted) {
            row.pcm = action === 'pcm';
            row.out = claim(row, out);
            members.push(row);
        } else {
            row.out = claim(row, out);
            row.state = 'kept';
            row.why = kept_reason(row);
            row.size = row.bytes;
            batch.done_files += 1;
        }
    }
    return members;
}

// The plan is read: the containers' rows say so, the headers of the rows
// not converted are asked for, and the listings that came meanwhile are
// read.
function planned_containers(containers) {
    batch.planning = false;
    for (const job of containers) {
        if (job.state !== 'failed') {
            job.state = 'unpacked';
            job.members = job.rows.length;
            // Their headers (channels, rate, length) for the rows that are
            // not converted.
            const rows = job.rows.filter((m) => m.state === 'kept' || m.state === 'skipped');
            for (let at = 0; at < rows.length; at += 2000)
                batch.queue.push({ heads: true, of: job, rows: rows.slice(at, at + 2000) });
        }
        batch.done_files += 1;
    }
    order_rows();
    if (batch.listings) listed(batch.listings);
}

// The containers' listings (quillmere-unpack -l of each, [{ path, status,
// text }]), which the plan's Worker sends after the plan: each member's
// kind, id, codec and name, found by where it lies, for the search and the
// reasons of the rows kept or skipped.
function listed(listings) {
    if (batch.planning) {
        batch.listings = listings;
        return;
    }
    batch.listings = null;
    batch.listing = true;
    const each = (k) => {
        if (k === listings.length) {
            batch.listing = false;
            dirty();
            // (The batch may end now.)
            for (const w of workers) soon(() => dispatch(w));
            return;
        }
        const l = listings[k];
        const container = batch.inputs.find((j) => j.path === l.path);
        if (!container || l.status !== 0) {
            soon(() => each(k + 1));
            return;
        }
        const lines = l.text.split('\n');
        const by_place = new Map();
        const read = (from) => {
            for (const line of lines.slice(from, from + listing_slice)) {
                if (!line) continue;
                const [kind, id, , offset, size, codec, , name] = line.split('\t');
                if (kind === 'bank') continue;
                const key = `${offset}:${size}`;
                if (!by_place.has(key)) by_place.set(key, []);
                by_place.get(key).push({ kind, id, codec: codec === '-' ? null : parseInt(codec, 16),
                                         name: name === undefined || name === '-' ? null : name });
            }
            if (from + listing_slice < lines.length) {
                soon(() => read(from + listing_slice));
                return;
            }
            const rows = container.rows;
            const place = (from) => {
                for (const m of rows.slice(from, from + listing_slice))
                    m.listed = by_place.get(`${m.offset}:${m.bytes}`)?.shift() ?? null;
                if (from + listing_slice < rows.length) {
                    soon(() => place(from + listing_slice));
                    return;
                }
                for (const m of rows) {
                    if (m.state === 'kept') m.why = kept_reason(m);
                    else if (m.state === 'skipped') m.why = skipped_reason(m);
                }
                soon(() => each(k + 1));
            };
            place(0);
        };
        read(0);
    };
    each(0);
}

function too_large(job, line) {
    job.state = 'too large';
    job.diagnostic = line;
    batch.too_large += 1;
}

// --- The list ------------------------------------------------------------

const status_text = {
    waiting: 'waiting', converting: 'converting', unpacking: 'unpacking', done: 'converted',
    kept: 'kept', unpacked: 'unpacked', failed: 'failed', 'too large': 'too large',
    skipped: 'skipped', names: 'names',
};

// The order of the list: a column and a direction (1 or -1), path first.
const sort = { key: 'path', direction: 1 };
const sort_value = {
    path: (j) => j.path,
    size: (j) => j.bytes ?? -1,
    duration: (j) => j.info?.seconds ?? -1,
    status: (j) => status_text[j.state],
};
function compare_rows(a, b) {
    const x = sort_value[sort.key](a), y = sort_value[sort.key](b);
    const c = x < y ? -1 : x > y ? 1 : a.path < b.path ? -1 : a.path > b.path ? 1 : 0;
    return c * sort.direction;
}

// The rows in order (a container's members after it, by path), then those
// that the search and "Failures only" leave (batch.shown).
function order_rows() {
    batch.rows = [...batch.jobs].sort(compare_rows);
    filter_rows();
}

// What the search looks in for a row: its path, name, id, codec and status,
// in lower case (any script: the locale-independent case folding of
// toLowerCase, on the NFKC form).
const fold = (text) => text.normalize('NFKC').toLowerCase();
function haystack(job) {
    if (job.hay_state === job.state && job.hay_listed === job.listed && job.hay_info === job.info) return job.hay;
    job.hay_state = job.state;
    job.hay_listed = job.listed;
    job.hay_info = job.info;
    const codec = job.listed?.codec ?? job.info?.codec;
    const parts = [job.path, job.out ?? '', job.listed?.name ?? '', job.listed?.id ?? '', status_text[job.state],
                   codec === null || codec === undefined ? '' : `${codec_text(codec)} 0x${codec.toString(16)}`];
    job.hay = fold(parts.join('\n'));
    return job.hay;
}

function filter_rows() {
    const query = fold($('search').value.trim());
    const failures = $('only-failed').checked;
    batch.query = query;
    batch.shown = batch.rows.filter((j) => (!failures || j.state === 'failed' || j.state === 'too large') &&
                                          (!query || haystack(j).includes(query)));
    batch.shown_index = null;
    redraw();
}

// Results changed: the order and the filter are made again on the next
// frame where they depend on them (a sort by path or no search does not).
function dirty() {
    batch.dirty = true;
    redraw();
}

function index_of_shown(job) {
    if (!batch.shown_index) batch.shown_index = new Map(batch.shown.map((j, i) => [j, i]));
    return batch.shown_index.get(job) ?? -1;
}

let redraw_asked = false;
function redraw() {
    if (redraw_asked || !batch) return;
    redraw_asked = true;
    requestAnimationFrame(() => {
        redraw_asked = false;
        if (batch.dirty) {
            batch.dirty = false;
            if (sort.key !== 'path') order_rows();
            else if (batch.query || $('only-failed').checked) filter_rows();
        }
        draw_rows();
        update_summary();
    });
}

const row_height = 30; // px, as in style.css
const spare_rows = 8;

// Where the list is scrolled to and how tall it is, as the browser last
// told (its scroll events, a ResizeObserver). Read from the element while
// a frame's changes are pending, they would have the browser lay the page
// out twice in that frame: once for the read, once more to paint it.
const list_view = { top: 0, height: 0 };
function scroll_list(top) {
    const list = $('list');
    list.scrollTop = top;
    list_view.top = list.scrollTop;
}

// The rows in view, and a few around them, between two padding rows whose
// heights stand for the others, so that the scroll bar is right and the
// column headers stay in view above them.
function draw_rows() {
    const rows = batch.shown;
    const first = Math.max(0, Math.floor(list_view.top / row_height) - spare_rows);
    const count = Math.ceil(list_view.height / row_height) + 2 * spare_rows;
    const wanted = rows.slice(first, first + count);
    $('pad-top').style.height = `${first * row_height}px`;
    $('pad-bottom').style.height = `${Math.max(0, rows.length - first - wanted.length) * row_height}px`;
    $('rows').setAttribute('aria-rowcount', String(rows.length + 1));
    const tbody = $('body');
    while (tbody.rows.length > wanted.length) tbody.lastElementChild.remove();
    while (tbody.rows.length < wanted.length) tbody.append(new_row());
    wanted.forEach((job, i) => fill_row(tbody.rows[i], job, first + i));
    const selected = batch.selected && tbody.querySelector('tr.selected');
    if (selected) $('rows').setAttribute('aria-activedescendant', selected.id);
    else $('rows').removeAttribute('aria-activedescendant');
}

// A row's cells: pick, play, path, size, duration, format (channels and
// rate; room after them for what a sound carries besides, its loops and
// markers), status and result.
const cells = ['pick', 'play', 'path', 'size', 'duration', 'format', 'status', 'result'];
function new_row() {
    const tr = document.createElement('tr');
    for (const name of cells) {
        const td = document.createElement('td');
        td.className = name;
        tr.append(td);
    }
    return tr;
}

function seconds_text(s) {
    if (s === null || s === undefined) return '';
    const m = Math.floor(s / 60);
    return `${m}:${(s - 60 * m).toFixed(1).padStart(4, '0')}`;
}

function format_text(info) {
    return info?.channels && info.rate ? `${info.channels} × ${info.rate} Hz` : '';
}

// Whether a row holds a sound that the page can play: converted, or to be
// converted (decoded on demand), or a prefetch copy whose whole sound is
// another row.
function playable(job) {
    if (job.state === 'done') return job.size > 0;
    if (job.state === 'waiting' || job.state === 'converting') return !job.container;
    return job.state === 'skipped' && whole_sound(job) !== null;
}

function fill_row(tr, job, index) {
    const drawn = `${job.state}\n${job.why ?? ''}\n${job.picked ? 1 : 0}\n${batch.selected === job ? 1 : 0}\n` +
        `${batch.playing === job ? 1 : 0}\n${index}\n${job.info ? 1 : 0}\n${job.bytes ?? ''}\n${job.note ?? ''}`;
    if (tr.job === job && tr.drawn === drawn) return;
    tr.job = job;
    tr.drawn = drawn;
    tr.className = job.state;
    tr.classList.toggle('selected', batch.selected === job);
    tr.classList.toggle('playing', batch.playing === job);
    tr.dataset.n = job.n;
    tr.id = `row-${job.n}`;
    tr.setAttribute('aria-rowindex', String(index + 2));
    tr.setAttribute('aria-selected', String(batch.selected === job));
    const [pick, play, path, size, duration, format, status, result] = tr.children;
    const offered = job.state === 'done' || job.state === 'kept';
    // (The box and the button stay the same elements while their row
    // shows them: a click on one is not lost to a redraw.)
    if (offered) {
        let box = pick.firstElementChild;
        if (!box) {
            box = document.createElement('input');
            box.type = 'checkbox';
            box.className = 'pick';
            pick.append(box);
        }
        box.checked = Boolean(job.picked);
        box.setAttribute('aria-label', `Pick ${job.path}`);
    } else {
        pick.replaceChildren();
    }
    if (playable(job)) {
        let button = play.firstElementChild;
        if (!button) {
            button = document.createElement('button');
            button.type = 'button';
            button.className = 'play';
            play.append(button);
        }
        button.textContent = batch.playing === job ? '■' : '▶';
        button.setAttribute('aria-label', `${batch.playing === job ? 'Stop' : 'Play'} ${job.path}`);
    } else {
        play.replaceChildren();
    }
    path.textContent = job.path;
    path.title = job.path;
    size.textContent = job.bytes === undefined || job.state === 'names' ? '' : megabytes(job.bytes);
    duration.textContent = seconds_text(job.info?.seconds);
    format.textContent = format_text(job.info);
    status.textContent = status_text[job.state];
    result.replaceChildren();
    if (offered) {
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
    const hidden = b.rows.length - b.shown.length;
    $('shown').textContent = hidden ? `${plural(b.shown.length, 'row', 'rows')} shown, ${hidden} hidden by ${
        b.query && $('only-failed').checked ? 'the search and "Failures only"' : b.query ? 'the search' : '"Failures only"'}.`
        : `${plural(b.shown.length, 'row', 'rows')}, all shown.`;
    document.body.dataset.shown = b.shown.length;
    document.body.dataset.hidden = hidden;
    $('only-failed-count').textContent = `${failed + b.too_large}`;
    for (const id of ['copy-failed', 'save-failed']) $(id).disabled = failed + b.too_large === 0;
    const picked = b.jobs.filter((j) => j.picked).length;
    $('picked-count').textContent = `${picked}`;
    for (const id of ['zip-selected', 'save-selected', 'clear-selected']) $(id).disabled = !b.offered || picked === 0;
    $('select-shown').disabled = !b.offered;
    if (!b.ended) $('ready').textContent = `Working: ${b.done_files} of ${plural(b.jobs.length, 'file', 'files')}…`;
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
        zipName: `${batch.name}.zip`,
    });
    ready_line();
    dirty();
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

// What the batch's zip is named after: the one folder or container that
// was given (its name, its extension left out), else the page's.
function batch_name(inputs, others) {
    const tops = new Set([...inputs, ...others].map((f) => f.path.split('/')[0]));
    if (tops.size === 1) {
        const [top] = tops;
        const only = inputs.length === 1 && inputs[0].path === top;
        if (!only || inputs[0].container) {
            const name = only ? top.replace(/\.[^.]*$/, '') : top;
            if (name) return name;
        }
    }
    return 'quillmere';
}

// A batch: the .wem files, banks and packages found (two of one path: the
// first), and the names files among the others; the rest skipped. The
// names files are made ready (an XML one as JSON) here, where the page's
// DOMParser is; then the plan, if there is a container or a names file, is
// the first job, and the loose files wait behind it.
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
            const container = is_container(f.path);
            inputs.push({ ...f, state: container ? 'unpacking' : 'waiting', container, rows: [] });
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
    stop_playing();
    batch = {
        jobs, inputs, queue: [], rows: [], shown: [], failed: [], outputs: new Map(),
        loose: inputs.filter((j) => !j.container), skipped, warnings: [], warnings_shown: -1,
        too_large: 0, output_bytes: 0, workers_used: new Set(), skipped_prefetch: 0, skipped_rows: [],
        done_files: named.length, done_bytes: 0, started, ended: 0, query: '',
        selected: null, playing: null, last_pick: null,
        name: batch_name(inputs, [...named, ...twice, ...skipped.map((p) => ({ path: p }))]),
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
    if (inputs.some((j) => j.container) || named.some((j) => j.state === 'names')) batch.queue.push({ plan: true });
    batch.queue.push(...batch.loose);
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
    delete document.body.dataset.zipName;
    order_rows();
    if (!batch.queue.length) {
        end_batch();
        return;
    }
    for (const slot of workers) soon(() => dispatch(slot));
}

// --- Results -------------------------------------------------------------

const by_path = (a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0);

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

// A zip of jobs, named name: made by a Worker of its own into OPFS, every
// entry read from disk a slice at a time; then handed to the browser as
// the file it is. button: the one that asked, disabled meanwhile.
function save_zip(jobs, name, button) {
    zip_entries(batch.folder, jobs.map((j) => (j.state === 'kept' ? { path: j.out, source: j.source, at: j.offset, size: j.bytes }
                                                                   : { path: j.out, store: j.store, at: j.at, size: j.size })),
                name, button, say);
}

// A zip of entries (as zip_worker.mjs takes them), made in folder, handed
// to the browser as name; tell: where its lines go.
function zip_entries(folder, entries, name, button, tell) {
    button.disabled = true;
    tell(`Making ${name}…`);
    const zipper = new Worker(new URL('./zip_worker.mjs', import.meta.url), { type: 'module' });
    const done = (line) => {
        zipper.terminate();
        button.disabled = false;
        tell(line);
    };
    zipper.onmessage = async ({ data }) => {
        if (data.failure) {
            done(`The zip could not be made: ${data.failure}`);
            return;
        }
        try {
            const file = await (await (await storage_root.getDirectoryHandle(folder)).getFileHandle(data.name)).getFile();
            download(file, name);
            done(`${name}: ${plural(entries.length, 'file', 'files')}, ${megabytes(file.size)}.`);
        } catch (e) {
            done(`The zip could not be handed to the browser: ${e.message ?? e}`);
        }
    };
    zipper.onerror = (event) => {
        event.preventDefault();
        done(`The zip could not be made: ${event.message || 'the browser stopped it'}`);
    };
    zipper.postMessage({ folder, name: `zip-${Date.now()}.zip`, entries });
}

async function save_to_folder(jobs) {
    let root;
    try {
        root = await window.showDirectoryPicker({ mode: 'readwrite' });
    } catch {
        return; // the user cancelled
    }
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

// The rows picked, in the list's order by path.
function picked_rows() {
    return results().filter((j) => j.picked).sort(by_path);
}

// The failures, a line each, as the batch recipes print them.
function failures_text() {
    return batch.rows.filter((j) => j.state === 'failed' || j.state === 'too large')
        .sort(by_path).map((j) => `${j.path}: ${j.diagnostic}\n`).join('');
}

// Every row, by path: path, status and detail, separated by tabs.
function report_text() {
    return [...batch.rows].sort(by_path).map((j) => {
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

// --- Listening and looking -------------------------------------------------

// One Worker decodes a row on demand (when it is not converted yet) and
// reads the waveform of a sound: its min and max per pixel column.
let player_worker = null;
let player_asked = 0;
function ask_player(message, transfer = []) {
    const id = ++player_asked;
    return new Promise((resolve) => {
        const answer = ({ data }) => {
            if (data.id !== id) return;
            player_worker.removeEventListener('message', answer);
            resolve(data);
        };
        player_worker.addEventListener('message', answer);
        player_worker.postMessage({ ...message, id }, transfer);
    });
}

let playing_url = null;
let waveform = null; // { job, peaks: Float32Array (min, max per column), seconds }

function stop_playing() {
    const audio = $('player');
    audio.pause();
    if (batch) batch.playing = null;
    redraw();
}

// The sound of a row as a WAVE Blob: its output once the batch has ended,
// else decoded now (a prefetch copy: its whole sound's). { blob } or
// { line } (why it cannot be played).
async function sound_of(job) {
    if (job.state === 'skipped') job = whole_sound(job) ?? job;
    if (job.state === 'kept') return { line: `${job.path}: ${job.why}` };
    if (job.state === 'done' && batch.offered) return { job, blob: await output_of(job) };
    if (job.state === 'failed' || job.state === 'too large') return { line: `${job.path}: ${job.diagnostic}` };
    const input = job.container === false ? job.file : job.source.slice(job.offset, job.offset + job.bytes);
    const r = await ask_player({ decode: input, pcm: Boolean(job.pcm) });
    if (r.failure) return { line: `${job.path} could not be decoded: ${r.failure}` };
    if (r.kept) {
        const info = r.info;
        return { line: `${job.path}: ${info?.codec === null || info?.codec === undefined ? 'no codec this page knows'
            : codec_text(info.codec)}, which cannot be played here` };
    }
    if (r.status !== 0) return { line: `${job.path}: ${r.diagnostic}` };
    return { job, blob: new Blob([r.wav], { type: 'audio/wav' }) };
}

// Plays a row (again: stops it), and draws its waveform.
async function play(job) {
    const audio = $('player');
    if (batch.playing === job && !audio.paused) {
        stop_playing();
        return;
    }
    const clicked = performance.now();
    select(job);
    const sound = await sound_of(job);
    if (!sound.blob) {
        say(sound.line);
        return;
    }
    if (playing_url) URL.revokeObjectURL(playing_url);
    playing_url = URL.createObjectURL(sound.blob);
    batch.playing = job;
    audio.src = playing_url;
    $('now-playing').textContent = `${job.path}${sound.job !== job ? ` (its whole sound: ${sound.job.path})` : ''}`;
    audio.addEventListener('playing', () => {
        document.body.dataset.playLatency = (performance.now() - clicked).toFixed(1);
        document.body.dataset.playing = job.path;
    }, { once: true });
    audio.play().catch((e) => say(`${job.path} could not be played: ${e.message ?? e}`));
    redraw();
    show_waveform(job, sound.blob);
}

// The waveform of a row's sound: computed in the player's Worker from the
// WAVE file, then drawn, with the play position on it.
async function show_waveform(job, blob) {
    const canvas = $('waveform');
    const columns = canvas.width;
    const r = await ask_player({ peaks: blob, columns });
    if (r.failure || !r.peaks) return;
    waveform = { job, peaks: r.peaks, seconds: r.seconds };
    canvas.setAttribute('aria-label', `Waveform of ${job.path}, ${seconds_text(r.seconds)} long`);
    document.body.dataset.waveform = job.path;
    draw_waveform();
}

function draw_waveform() {
    const canvas = $('waveform');
    const g = canvas.getContext('2d');
    const { width, height } = canvas;
    g.fillStyle = '#ffffff';
    g.fillRect(0, 0, width, height);
    if (!waveform) return;
    const mid = height / 2;
    g.fillStyle = '#3d5a99';
    for (let x = 0; x < width; ++x) {
        const lo = waveform.peaks[2 * x], hi = waveform.peaks[2 * x + 1];
        if (lo > hi) continue;
        const top = mid - hi * mid, bottom = mid - lo * mid;
        g.fillRect(x, top, 1, Math.max(1, bottom - top));
    }
    const audio = $('player');
    if (batch?.playing === waveform.job && waveform.seconds > 0) {
        const x = Math.round((audio.currentTime / waveform.seconds) * width);
        g.fillStyle = '#b3261e';
        g.fillRect(Math.min(width - 2, x), 0, 2, height);
    }
}

function seek(event) {
    const audio = $('player');
    if (!waveform || batch?.playing !== waveform.job || !(waveform.seconds > 0)) return;
    const box = $('waveform').getBoundingClientRect();
    audio.currentTime = Math.max(0, Math.min(1, (event.clientX - box.left) / box.width)) * waveform.seconds;
    draw_waveform();
}

// The selected row (keyboard and mouse): its waveform is drawn once the
// selection rests there.
let waveform_timer = 0;
function select(job, scroll = false) {
    if (!job) return;
    batch.selected = job;
    if (scroll) {
        const i = index_of_shown(job);
        const list = $('list');
        const header = $('rows').tHead.offsetHeight;
        const top = header + i * row_height;
        if (top < list.scrollTop + header) scroll_list(top - header);
        else if (top + row_height > list.scrollTop + list.clientHeight) scroll_list(top + row_height - list.clientHeight);
    }
    clearTimeout(waveform_timer);
    if (batch.playing !== job && job.state === 'done' && batch.offered && job.size > 0)
        waveform_timer = setTimeout(async () => show_waveform(job, await output_of(job)), 150);
    redraw();
}

function on_list_key(e) {
    if (!batch || e.target !== $('rows')) return;
    const rows = batch.shown;
    if (!rows.length) return;
    const at = batch.selected ? index_of_shown(batch.selected) : -1;
    const page = Math.max(1, Math.floor($('list').clientHeight / row_height) - 1);
    const to = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: rows.length - 1,
                 PageDown: at + page, PageUp: at - page }[e.key];
    if (to !== undefined) {
        e.preventDefault();
        select(rows[Math.max(0, Math.min(rows.length - 1, to < 0 && at < 0 ? 0 : to))], true);
    } else if ((e.key === ' ' || e.key === 'Enter') && batch.selected) {
        e.preventDefault();
        if (playable(batch.selected) || batch.selected.state === 'kept') play(batch.selected);
    }
}


// --- Putting sounds back -------------------------------------------------

// The game (its banks, packages and loose .wem files, its info files, and
// the names files given beside them) and the folder of edits, each given
// on its own; once both are there, quillmere-repack's plan (-n) and its
// run, by the repacker's own C++ in the module's Worker (repack()): each
// member replaced and each prefetch copy refreshed is a row, each warning
// and the fault a row with the command line's line; the files it writes to
// OUT are the zip, byte for byte. The lines name the game and the edits as
// `quillmere-repack GAME EDITS OUT` run in the folder that holds them
// does: by the folders given (a game chosen as files is "game").
const putback = { game: null, edits: null, running: false, again: false, outputs: null, folder: null,
                  release: null, name: '' };

// The files given on one side under the folder they were given in: its
// name (the first folder of every path, when they all have the same), and
// each file's path under it.
function under_folder(found, fallback) {
    const tops = new Set(found.map((f) => (f.path.includes('/') ? f.path.split('/')[0] : '')));
    if (tops.size === 1 && !tops.has('')) {
        const [top] = tops;
        return { name: top, folder: true, files: found.map((f) => ({ path: f.path.slice(top.length + 1), file: f.file })) };
    }
    return { name: fallback, folder: false, files: found };
}

// The game: the files the repacker reads in it (repack() takes those it
// needs), and the other names files beside them (as --names).
async function set_putback_game(found) {
    const { name, folder, files } = under_folder(found, 'game');
    const game = new Map(), names = [];
    let containers = 0, loose = 0;
    for (const f of files) {
        if (is_container(f.path) || is_wem(f.path) || info_file.test(f.path)) {
            game.set(f.path, f.file);
            containers += is_container(f.path);
            loose += is_wem(f.path);
        } else if (may_name(f.path) && (await names_taken(f).catch(() => null)) !== null) {
            names.push(f.file);
        }
    }
    putback.game = { name, folder, files: game, names };
    given_putback();
    $('putback-game-chosen').textContent = `${name}: ${plural(containers, 'bank or package', 'banks and packages')}, ` +
        `${plural(loose, 'loose .wem file', 'loose .wem files')}, ${plural(names.length + [...game.keys()].filter((p) => info_file.test(p)).length, 'names file', 'names files')}.`;
    start_putback();
}

function set_putback_edits(found) {
    putback.edits = under_folder(found, 'edits');
    given_putback();
    const count = putback.edits.files.filter((f) => /\.(wav|wem)$/i.test(f.path)).length;
    $('putback-edits-chosen').textContent = `${putback.edits.name}: ${plural(count, '.wav or .wem file', '.wav and .wem files')}.`;
    start_putback();
}

// Where the edits lie for the repacker: under the folder given, or, when
// every file there is under a folder of the game's name (the page's tree
// as its zip holds it), under that. (Two folders of one name, the game's
// and that of its tree, are told apart as edits/NAME.)
function edits_layout(game_name, edits) {
    let name = edits.name, files = edits.files;
    if (name !== game_name && files.length && files.every((f) => f.path.startsWith(`${game_name}/`))) {
        name = `${name}/${game_name}`;
        files = files.map((f) => ({ path: f.path.slice(game_name.length + 1), file: f.file }));
    }
    const inside = (a, b) => `${a}/`.startsWith(`${b}/`);
    if (inside(name, game_name) || inside(game_name, name))
        name = `${game_name.split('/')[0] === 'edits' ? 'edited' : 'edits'}/${name}`;
    return { name, files: new Map(files.map((f) => [f.path, f.file])) };
}

// What the zip of a put-back is named after: the game's folder, or its one
// bank or package.
function putback_name(game) {
    if (game.folder) return game.name;
    const containers = [...game.files.keys()].filter(is_container);
    return containers.length === 1 && game.files.size === 1 ? containers[0].replace(/\.[^.]*$/, '') : 'quillmere';
}

async function start_putback() {
    if (!putback.game || !putback.edits) return;
    if (putback.running) {
        putback.again = true;
        return;
    }
    putback.running = true;
    const game = putback.game;
    const edits = edits_layout(game.name, putback.edits);
    document.body.dataset.putback = 'running';
    delete document.body.dataset.putbackZip;
    $('putback-zip').disabled = true;
    $('putback-rows').hidden = true;
    $('putback-body').replaceChildren();
    say_putback('Putting back: reading the edits and encoding the ones that changed…');
    let r;
    try {
        r = await repack(game.files, edits.files, { names: game.names, game_name: game.name, edits_name: edits.name });
    } catch (e) {
        r = { failure: e?.message ?? String(e) };
    }
    // (The game or the edits given anew meanwhile: put back again.)
    if (putback.again) {
        putback.running = putback.again = false;
        start_putback();
        return;
    }
    if (putback.release) {
        putback.release();
        storage_root.removeEntry(putback.folder, { recursive: true }).catch(() => {});
        putback.release = null;
    }
    putback.outputs = null;
    if (r.failure === undefined && r.status === 0 && r.outputs.size) {
        // The rebuilt files as Blobs, in a folder of their own in the
        // origin's private file system for the zip, held by a lock.
        putback.outputs = [...r.outputs].map(([p, bytes]) => ({ path: p, source: new Blob([bytes]), at: 0, size: bytes.length }));
        putback.folder = `batch-putback-${Date.now()}-${Math.random().toString(36).slice(2, 8)}`;
        await new Promise((held) => {
            navigator.locks.request(putback.folder, () => new Promise((release) => {
                putback.release = release;
                held();
            }));
        });
        await storage_root.getDirectoryHandle(putback.folder, { create: true });
    }
    putback.name = `${putback_name(game)} (put back).zip`;
    show_putback(r);
    putback.running = false;
    if (putback.again) {
        putback.again = false;
        start_putback();
    }
}

// (How many times the game or the edits have been given, for scripts
// that drive the page.)
function given_putback() {
    document.body.dataset.putbackGiven = String(Number(document.body.dataset.putbackGiven ?? 0) + 1);
}

function say_putback(line) {
    $('putback-line').textContent = line;
}

// The rows of a put-back: a change each (-n's line, read), then each
// warning and the fault, each with its line as the command line prints it.
function show_putback(r) {
    const body = $('putback-body');
    const row = (kind, cells, line) => {
        const tr = document.createElement('tr');
        tr.className = kind;
        for (const [name, text] of [['what', cells[0]], ['container', cells[1]], ['member', cells[2]], ['sizes', cells[3]]]) {
            const td = document.createElement('td');
            td.className = name;
            td.textContent = text;
            tr.append(td);
        }
        const td = document.createElement('td');
        td.className = 'said';
        if (kind !== 'change') {
            const code = document.createElement('code');
            code.textContent = line;
            td.append(code);
        }
        tr.dataset.line = line;
        tr.append(td);
        body.append(tr);
    };
    if (r.failure !== undefined) {
        row('fault', ['failed', '', '', ''], r.failure);
    } else {
        r.changes.forEach((c, k) => row('change', [c.action, c.container, c.member,
            `${megabytes(c.old_size)} → ${megabytes(c.new_size)}`], r.plan[k]));
        for (const line of r.warnings) row('warning', ['warning', '', '', ''], line);
        if (r.fault !== null) row('fault', ['failed', '', '', ''], r.fault);
    }
    $('putback-rows').hidden = body.rows.length === 0;
    const count = (action) => r.changes?.filter((c) => c.action === action).length ?? 0;
    const warned = r.warnings?.length ? `; ${plural(r.warnings.length, 'warning', 'warnings')}` : '';
    if (r.failure !== undefined) {
        say_putback(`Nothing was put back: the browser failed (its row says how).`);
    } else if (r.fault !== null) {
        say_putback(`Nothing was put back: the fault in its row stops it, as it stops quillmere-repack${warned}.`);
    } else if (!r.outputs.size) {
        say_putback(`Nothing to put back: every edit is the same as its member${warned}.`);
    } else {
        say_putback(`${count('encoded')} encoded, ${count('put-in')} put in, ` +
            `${plural(count('refreshed'), 'prefetch copy', 'prefetch copies')} refreshed${warned}; ` +
            `${plural(r.outputs.size, 'file', 'files')} rebuilt, ${putback.name} holds ${r.outputs.size === 1 ? 'it' : 'them'}: ` +
            `${[...r.outputs.keys()].join(', ')}.`);
    }
    $('putback-zip').disabled = !putback.outputs;
    document.body.dataset.putback = putback.outputs ? 'done' : 'failed';
    if (putback.outputs) document.body.dataset.putbackZip = putback.name;
}

// --- Picking -------------------------------------------------------------

// A checkbox clicked: its row picked or not; with Shift, every row shown
// between it and the last one clicked likewise.
function pick(job, on, range) {
    const from = range && batch.last_pick ? index_of_shown(batch.last_pick) : -1;
    const to = index_of_shown(job);
    if (from >= 0 && to >= 0) {
        for (const j of batch.shown.slice(Math.min(from, to), Math.max(from, to) + 1))
            if (j.state === 'done' || j.state === 'kept') j.picked = on;
    } else {
        job.picked = on;
    }
    batch.last_pick = job;
    redraw();
}

// --- Wiring --------------------------------------------------------------

function ready_line() {
    $('ready').textContent = `Ready: ${worker_count} conversions at a time` +
        (limit === Infinity ? '.' : `. Files up to ${megabytes(limit)}.`) +
        (limit_fault ? ` ${limit_fault}` : '');
}

async function main() {
    for (const id of ['files', 'folder']) {
        $(id).addEventListener('change', (e) => {
            // (When the page heard of the files, for scripts that time it.)
            document.body.dataset.chosen = performance.now().toFixed(1);
            start_batch(from_input(e.target));
            e.target.value = '';
        });
    }
    // A drop on one of the put-back's areas gives it the game or the edits;
    // anywhere else, a batch.
    const drop = $('drop');
    const areas = ['putback-game-drop', 'putback-edits-drop'];
    const area_of = (e) => e.target.closest?.(areas.map((a) => `#${a}`).join(', ')) ?? null;
    const highlight = (on) => {
        for (const id of ['drop', ...areas]) $(id).classList.toggle('over', id === on);
    };
    document.addEventListener('dragover', (e) => {
        e.preventDefault();
        highlight(area_of(e)?.id ?? 'drop');
    });
    document.addEventListener('dragleave', () => highlight(null));
    document.addEventListener('drop', async (e) => {
        e.preventDefault();
        highlight(null);
        const area = area_of(e)?.id;
        const found = await from_drop(e.dataTransfer);
        if (area === 'putback-game-drop') set_putback_game(found);
        else if (area === 'putback-edits-drop') set_putback_edits(found);
        else start_batch(found);
    });
    $('putback-game').addEventListener('change', (e) => {
        set_putback_game(from_input(e.target));
        e.target.value = '';
    });
    $('putback-game-files').addEventListener('change', (e) => {
        set_putback_game(from_input(e.target));
        e.target.value = '';
    });
    for (const id of ['putback-edits', 'putback-edits-files']) {
        $(id).addEventListener('change', (e) => {
            set_putback_edits(from_input(e.target));
            e.target.value = '';
        });
    }
    $('putback-zip').addEventListener('click', () =>
        zip_entries(putback.folder, putback.outputs, putback.name, $('putback-zip'), say_putback));
    $('list').addEventListener('scroll', () => {
        list_view.top = $('list').scrollTop;
        redraw();
    }, { passive: true });
    new ResizeObserver(() => {
        list_view.height = $('list').clientHeight;
        redraw();
    }).observe($('list'));
    $('only-failed').addEventListener('change', () => {
        scroll_list(0);
        filter_rows();
    });
    $('search').addEventListener('input', () => {
        if (!batch) return;
        scroll_list(0);
        filter_rows();
    });
    $('rows').tHead.addEventListener('click', (e) => {
        const button = e.target.closest('button[data-sort]');
        if (!button || !batch) return;
        const key = button.dataset.sort;
        sort.direction = sort.key === key ? -sort.direction : 1;
        sort.key = key;
        for (const th of $('rows').tHead.querySelectorAll('th[aria-sort]')) th.setAttribute('aria-sort', 'none');
        button.closest('th').setAttribute('aria-sort', sort.direction > 0 ? 'ascending' : 'descending');
        order_rows();
    });
    $('rows').addEventListener('keydown', on_list_key);
    $('body').addEventListener('click', async (e) => {
        const tr = e.target.closest('tr[data-n]');
        if (!tr || !batch) return;
        if (!e.target.closest('input, button, a')) $('rows').focus({ preventScroll: true });
        const job = batch.jobs[Number(tr.dataset.n)];
        const box = e.target.closest('input.pick');
        if (box) {
            pick(job, box.checked, e.shiftKey);
            return;
        }
        if (e.target.closest('button.play')) {
            play(job);
            return;
        }
        const a = e.target.closest('a.download');
        if (!a) {
            select(job);
            return;
        }
        e.preventDefault();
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
    $('zip').addEventListener('click', () => save_zip(results(), `${batch.name}.zip`, $('zip')));
    $('zip-selected').addEventListener('click', () =>
        save_zip(picked_rows(), `${batch.name} (selection).zip`, $('zip-selected')));
    $('select-shown').addEventListener('click', () => {
        for (const j of batch.shown) if (j.state === 'done' || j.state === 'kept') j.picked = true;
        redraw();
    });
    $('clear-selected').addEventListener('click', () => {
        for (const j of batch.jobs) j.picked = false;
        redraw();
    });
    $('copy-failed').addEventListener('click', copy_failures);
    $('save-failed').addEventListener('click', () =>
        download(new Blob([failures_text()], { type: 'text/plain' }), 'quillmere-failures.txt'));
    $('report').addEventListener('click', () =>
        download(new Blob([report_text()], { type: 'text/plain' }), 'quillmere-report.txt'));
    if ('showDirectoryPicker' in window) {
        for (const id of ['save', 'save-selected']) $(id).hidden = false;
        $('save').addEventListener('click', () => save_to_folder(results()));
        $('save-selected').addEventListener('click', () => save_to_folder(picked_rows()));
    }
    const audio = $('player');
    const tick = () => {
        draw_waveform();
        if (!audio.paused) requestAnimationFrame(tick);
    };
    audio.addEventListener('play', () => requestAnimationFrame(tick));
    audio.addEventListener('seeked', draw_waveform);
    audio.addEventListener('ended', () => {
        if (batch) batch.playing = null;
        draw_waveform();
        redraw();
    });
    $('waveform').addEventListener('click', seek);
    draw_waveform();

    // Installed, the page opens the .wem, .bnk and .pck files it is asked
    // to (the manifest's file handlers); it works offline once it has been
    // opened (its service worker keeps its files).
    window.launchQueue?.setConsumer(async (params) => {
        const files = await Promise.all((params.files ?? []).map((h) => h.getFile()));
        if (files.length) start_batch(files.map((file) => ({ path: file.name, file })));
    });
    navigator.serviceWorker?.register(new URL('./sw.js', import.meta.url)).catch(() => {});

    if (!navigator.storage?.getDirectory)
        throw new Error('this browser has no origin-private file system (navigator.storage.getDirectory)');
    storage_root = await navigator.storage.getDirectory();
    await clear_old_batches();
    [module, unpack_module] = await Promise.all([compile(), compile(unpack_core_url)]);
    start_workers();
    // (Each Worker says when it has warmed up.)
    await Promise.all(workers.map((slot) => new Promise((warm) => {
        slot.worker.onmessage = ({ data }) => { if (data.warm) warm(); };
        slot.worker.onerror = () => warm();
    })));
    for (const slot of workers) listen(slot);
    player_worker = new Worker(new URL('./player.mjs', import.meta.url), { type: 'module' });
    player_worker.postMessage({ module, unpack_module });
    ready_line();
    document.body.dataset.state = 'ready';
}

main().catch((e) => {
    $('ready').textContent = `The converter could not be loaded: ${e.message ?? e}`;
    document.body.dataset.state = 'broken';
});

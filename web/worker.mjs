// The page's Worker. The page posts the compiled modules once, then one
// message at a time:
//   { plan, files, names }: the plan of quillmere-unpack -l --wav over the
//     batch's banks and packages (files: [{ path, data }] under their
//     paths, the loose .wem files among them empty: the plan needs their
//     names alone; names: the names files, as names_files() makes them),
//     answered with { results: [{ n: 'plan', planned }], listing_next },
//     then with { listings: [{ path, status, text }] }, each container's
//     quillmere-unpack -l;
//   { folder, store, source, limit, jobs }: members and loose .wem files
//     to convert. Members of one container (source, a File; jobs[i].offset
//     and size) are read in one piece, and each is converted as the plan
//     said (pcm: 16-bit PCM). Loose files (jobs[i].input, a File) are
//     converted, or kept, as --wav decides for a loose .wem: the plan of the
//     batch does not read them. The members are converted in memory as the
//     plan said (convert_members: the unpacker's own conversion, each
//     fault contained to its member, no file system), the loose files read
//     into memory through one run of the unpacker's --wav over a folder of
//     them (convert_folder: IMA ADPCM by the converter's code, 16-bit PCM
//     by --wav's, each fault contained to its file); a larger loose one is
//     converted alone, read in place, first planned alone (-l --wav) to
//     tell its action.
//     The outputs go back to back into the file store of the batch's folder
//     in the origin's private file system, through a sync access handle.
//   { close }: the batch has ended: the store is closed, so that the page
//     can read it, and { closed } answers.
// Each conversion is answered in { results, store }: its input's size
// (bytes), what its header says (info: wem_header()'s), its status and
// diagnostic, and for a conversion that succeeded where its output lies
// (at, size); for a loose file kept, kept; or too_large ('limit', over the
// page's limit; 'storage', past the storage granted, with a detail); or
// the browser's own failure. A failed conversion's partial output is not
// kept: the next output is written over it.
//   { heads, source, places }: the headers of members kept or skipped
//     (places: [[n, offset, size]] in source), answered with { heads:
//     [[n, info]] }.
import { converter, list, plan, wav_converter, convert_folder, convert_members, release_members, wem_header } from './quillmere.mjs';

let convert = null;
let convert_pcm = null;
let unpack_module = null;

// Inputs read into memory before they are converted: files up to
// small_file, prefetch_bytes of them at most a message.
const small_file = 4 << 20, prefetch_bytes = 16 << 20;

// Where a conversion's output goes: its store, from base on. Writes that
// follow one another are gathered in memory and written to the store a
// few megabytes at a time (each write to it is a call to the browser); a
// write elsewhere, or flush() at the end of the conversion, writes what is
// gathered. A write the storage refuses fails the converter's write (full
// tells a quota from other failures); one at flush() leaves full, or
// failure, set.
const gather_bytes = 4 << 20;
let gathered = new Uint8Array(gather_bytes);
// The outputs of one run of --wav over a folder, back to back (kept from
// message to message, let go when the batch ends).
let arena = null;

function sink(handle, base) {
    let start = 0, length = 0;
    const output = {
        full: false,
        put(bytes, at) {
            let written;
            try {
                written = handle.write(bytes, { at: base + at });
            } catch (e) {
                output.full ||= e?.name === 'QuotaExceededError';
                throw e;
            }
            if (written !== bytes.length) {
                output.full = true;
                throw new DOMException('the storage took only part of a write', 'QuotaExceededError');
            }
        },
        flush() {
            if (!length) return;
            const bytes = gathered.subarray(0, length);
            length = 0;
            try {
                output.put(bytes, start);
            } catch (e) {
                if (!output.full) output.failure = `the browser's storage failed: ${e?.message ?? e}`;
            }
        },
        write(bytes, position) {
            if (length && position !== start + length) output.flush();
            if (bytes.length > gather_bytes) {
                output.put(bytes, position);
                return;
            }
            if (length + bytes.length > gather_bytes) {
                const pending = gathered.subarray(0, length);
                length = 0;
                output.put(pending, start);
            }
            if (!length) start = position;
            gathered.set(bytes, length);
            length += bytes.length;
        },
    };
    return output;
}

// The store being written: its folder and name, the handle, where the next
// output goes.
let store = null;

async function open_store(folder_name, name) {
    if (store && store.folder === folder_name && store.name === name) return store;
    close_store();
    const root = await navigator.storage.getDirectory();
    const folder = await root.getDirectoryHandle(folder_name, { create: true });
    const file = await folder.getFileHandle(name, { create: true });
    store = { folder: folder_name, name, handle: await file.createSyncAccessHandle(), at: 0 };
    store.handle.truncate(0);
    return store;
}

function close_store() {
    if (!store) return;
    try {
        // (Past the last output: a failed conversion's partial output.)
        if (store.handle.getSize() > store.at) store.handle.truncate(store.at);
        store.handle.close();
    } catch {
        // A store that cannot be closed cleanly is closed as it is.
    }
    store = null;
}

// Messages are handled one after the other (the page sends the next
// before this one is answered).
// A message whose handling throws is still answered (its jobs failed with
// the browser's line), so that the page never waits for it, and the next
// messages are handled as ever.
let turn = Promise.resolve();
self.onmessage = ({ data }) => {
    turn = turn.then(() => handle(data)).catch((e) => {
        const failure = `the browser failed: ${e?.message ?? e}`;
        if (data.heads) self.postMessage({ heads: [] });
        else if (data.plan) self.postMessage({ results: [{ n: 'plan', failure }] });
        else if (data.jobs) self.postMessage({ results: data.jobs.map((j) => ({ n: j.n, failure })), store: data.store });
        else if (data.close) self.postMessage({ closed: true });
    });
};

async function handle(data) {
    if (data.module) {
        convert = converter(data.module);
        unpack_module = data.unpack_module;
        convert_pcm = wav_converter(unpack_module);
        await warm_up();
        self.postMessage({ warm: true });
        return;
    }
    if (data.close) {
        close_store();
        arena = null;
        release_members(unpack_module);
        self.postMessage({ closed: true });
        return;
    }
    if (data.heads) {
        self.postMessage({ heads: await heads_of(data.source, data.places) });
        return;
    }
    if (data.plan) {
        // The plan, then the listing of each container (-l), from the same
        // bytes.
        const t0 = performance.now();
        const files = await in_memory(data.files);
        const t1 = performance.now();
        let result;
        try {
            result = { n: 'plan', planned: await plan(unpack_module, files, data.names) };
            result.times = [t1 - t0, performance.now() - t1];
        } catch (e) {
            self.postMessage({ results: [{ n: 'plan', failure: String(e?.message ?? e) }] });
            return;
        }
        self.postMessage({ results: [result], listing_next: true });
        const listings = [];
        for (const f of files) {
            if (!/\.(bnk|pck)$/i.test(f.path)) continue;
            try {
                const l = await list(unpack_module, f.data, data.names);
                listings.push({ path: f.path, status: l.status, text: l.text });
            } catch {
                // No listing: the rows give the plan's reasons alone.
            }
        }
        self.postMessage({ listings });
        return;
    }
    const results = [];
    try {
        const out = await open_store(data.folder, data.store);
        results.push(...await convert_jobs(data, out));
    } catch (e) {
        // The storage itself failed: every job not yet answered with it. A
        // full one (the quota reached) turns them away as too large.
        const full = e?.name === 'QuotaExceededError';
        const answer = full ? { too_large: 'storage', detail: e.message }
                            : { failure: `the browser's storage failed: ${e?.message ?? e}` };
        for (const job of data.jobs)
            if (!results.some((r) => r.n === job.n)) results.push({ n: job.n, ...answer });
    }
    self.postMessage({ results, store: data.store });
}

// The headers asked for: each member's first bytes, read side by side.
async function heads_of(source, places) {
    const out = [];
    for (let at = 0; at < places.length; at += 256) {
        const piece = places.slice(at, at + 256);
        const heads = await Promise.all(piece.map(([, offset, size]) =>
            source.slice(offset, offset + Math.min(size, head_bytes)).arrayBuffer().then(
                (b) => new Uint8Array(b), () => null)));
        piece.forEach(([n, , size], i) => out.push([n, heads[i] ? wem_header(heads[i], size) : null]));
    }
    return out;
}

// The first bytes of a .wem that wem_header() reads.
const head_bytes = 64 << 10;

// Outputs back to back in the store, gathered in memory and written a few
// megabytes at a time (a write is a call to the browser): put(bytes, r)
// places an output whole, r its result, which gets at and size; flush()
// writes what is gathered. A write that the storage refuses turns the
// results whose outputs it held into too_large (a full storage) or
// failures.
function gatherer(out) {
    let length = 0, start = out.at;
    let pending = [];
    const write = (bytes, at, rs) => store_at(out, bytes, at, rs);
    const g = {
        flush() {
            if (!length) return;
            if (!write(gathered.subarray(0, length), start, pending)) out.at = start;
            length = 0;
            pending = [];
            start = out.at;
        },
        put(bytes, r) {
            if (length + bytes.length > gather_bytes) g.flush();
            // (The store may have taken other writes since: the gathered
            // bytes start where the first of them goes.)
            if (!length) start = out.at;
            r.at = out.at;
            r.size = bytes.length;
            if (bytes.length > gather_bytes) {
                if (write(bytes, out.at, [r])) out.at += bytes.length;
                start = out.at;
                return;
            }
            gathered.set(bytes, length);
            length += bytes.length;
            out.at += bytes.length;
            pending.push(r);
        },
    };
    return g;
}

// Bytes written to the store at at, in one write: whether it took them.
// When it does not, each result of rs whose output they held says why:
// too large (a full storage) or the browser's failure.
function store_at(out, bytes, at, rs) {
    try {
        if (out.handle.write(bytes, { at }) !== bytes.length) throw new Error('short');
        return true;
    } catch (e) {
        const full = e?.name === 'QuotaExceededError' || e?.message === 'short';
        for (const r of rs) {
            delete r.status; delete r.at; delete r.size; delete r.diagnostic;
            if (full) Object.assign(r, { too_large: 'storage', detail: 'its output could not be written whole' });
            else r.failure = `the browser's storage failed: ${e?.message ?? e}`;
        }
        return false;
    }
}

// The outputs of one run, back to back (bytes), written to the store at
// its end: whether it took them (see store_at; together: [job, r, ...]).
function store_all(out, bytes, together) {
    if (!store_at(out, bytes, out.at, together.map(([, r]) => r))) return false;
    out.at += bytes.length;
    return true;
}

// A message's jobs, converted: their results.
async function convert_jobs(data, out) {
    const results = [];
    // Pieces of one File: read once, from the first to the last.
    let span = null, span_at = 0;
    if (data.source) {
        span_at = Math.min(...data.jobs.map((j) => j.offset));
        const end = Math.max(...data.jobs.map((j) => j.offset + j.size));
        span = await read_span(data.source.slice(span_at, end));
    }
    // Blobs: the small ones read all at once, side by side (each read
    // waits on the browser), up to prefetch_bytes; the others read in
    // place (a window at a time), as is one that fails to be read here,
    // which the converter then reports.
    let prefetched = 0;
    const sizes = data.jobs.map((j) => (span ? j.size : j.input.size));
    const bytes = await Promise.all(data.jobs.map((j, i) => {
        if (span) return span.subarray(j.offset - span_at, j.offset - span_at + j.size);
        if (sizes[i] > data.limit || sizes[i] > small_file || prefetched + sizes[i] > prefetch_bytes)
            return null;
        prefetched += sizes[i];
        return j.input.arrayBuffer().then((b) => new Uint8Array(b), () => null);
    }));
    const heads = await Promise.all(data.jobs.map((j, i) => (bytes[i] ? bytes[i]
        : sizes[i] > data.limit ? null
        : j.input.slice(0, head_bytes).arrayBuffer().then((b) => new Uint8Array(b), () => null))));
    const put = gatherer(out);
    // (A member over small_file is converted alone too, its output written
    // to the store as it comes: the core's memory holds only small ones.)
    const together = [], alone = [];
    data.jobs.forEach((job, i) => {
        const r = { n: job.n, bytes: sizes[i], info: heads[i] ? wem_header(heads[i], sizes[i]) : null };
        results.push(r);
        if (sizes[i] > data.limit) r.too_large = 'limit';
        else if (bytes[i] && !(span && sizes[i] > small_file)) together.push([job, r, bytes[i]]);
        else alone.push([job, r]);
    });
    // The members: converted in memory, as the plan said, their outputs
    // back to back, written to the store at once.
    if (span && together.length) {
        let ran = null;
        try {
            ran = await convert_members(unpack_module, together.map(([job, , b]) => ({ data: b, pcm: job.pcm })));
        } catch (e) {
            for (const [, r] of together) r.failure = String(e?.message ?? e);
        }
        const base = out.at;
        if (ran?.output.length && !store_all(out, ran.output, together)) ran = null;
        together.forEach(([, r], k) => {
            const o = ran?.outputs[k];
            if (!o) return;
            if (o.line !== undefined) Object.assign(r, { status: 1, diagnostic: o.line });
            else Object.assign(r, { status: 0, diagnostic: o.warnings, at: base + o.at, size: o.size });
        });
    }
    // Loose files in memory: one run of --wav over a folder of them, its
    // outputs back to back in this Worker's arena, written to the store at
    // once.
    if (!span && together.length) {
        const need = together.reduce((n, [, , b]) => n + 4 * b.length + 64, 0);
        if (!arena || arena.length < need) arena = new Uint8Array(Math.max(need, 8 << 20));
        let ran = null;
        try {
            ran = await convert_folder(unpack_module, together.map(([, , b], k) => ({ name: `${k}.wem`, data: b })),
                                       { arena });
        } catch (e) {
            for (const [, r] of together) r.failure = String(e?.message ?? e);
        }
        const base = out.at;
        if (ran?.end && !store_all(out, arena.subarray(0, ran.end), together)) ran = null;
        together.forEach(([job, r], k) => {
            const o = ran?.outputs[k];
            if (!o) return;
            if (o.kept) {
                if (job.input) r.kept = true;
                else r.failure = 'not 16-bit PCM after all: --wav keeps it as it is';
            } else if (o.line !== undefined) {
                r.status = 1;
                r.diagnostic = o.line;
            } else {
                Object.assign(r, { status: 0, diagnostic: '' });
                if (o.at === undefined) put.put(o.wav, r);
                else Object.assign(r, { at: base + o.at, size: o.wav.length });
            }
        });
    }
    put.flush();
    // The others one at a time, read in place; a loose one's action from
    // its own plan first.
    let actions = new Map();
    const loose = alone.filter(([job]) => job.input);
    if (loose.length) {
        try {
            const p = await plan(unpack_module, loose.map(([job], k) => ({ path: `${k}.wem`, data: job.input })));
            for (const line of p.text.split('\n').filter(Boolean)) {
                const [action, from] = line.split('\t');
                actions.set(Number(from.slice(0, -4)), action);
            }
        } catch {
            actions = new Map();
        }
    }
    let k = 0;
    for (const [job, r] of alone) {
        const action = job.input ? actions.get(k++) : job.pcm ? 'pcm' : 'convert';
        if (action === 'keep') {
            r.kept = true;
            continue;
        }
        if (action !== 'convert' && action !== 'pcm') {
            r.failure = 'the plan of --wav has no line for it';
            continue;
        }
        const input = job.input ?? span.subarray(job.offset - span_at, job.offset - span_at + job.size);
        const base = out.at;
        const output = sink(out.handle, base);
        try {
            // Both through the unpacker's --wav, which keeps a .wem's loop
            // points and markers after its samples, as the native --wav does.
            const c = await convert_pcm(input, { output });
            if (c.kept) {
                r.failure = 'not 16-bit PCM after all: --wav keeps it as it is';
                continue;
            }
            if (c.status === 0) output.flush();
            if (c.status === 0 && output.failure) {
                r.failure = output.failure;
            } else if (c.status === 0 && !output.full) {
                Object.assign(r, { status: 0, diagnostic: c.diagnostic, at: base, size: c.size });
                out.at = base + c.size;
            } else if (c.status === 0) {
                Object.assign(r, { too_large: 'storage', detail: 'its output could not be written whole' });
            } else if (output.full) {
                Object.assign(r, { too_large: 'storage', detail: c.diagnostic });
            } else {
                Object.assign(r, { status: c.status, diagnostic: c.diagnostic });
            }
        } catch (e) {
            r.failure = String(e?.message ?? e);
        }
    }
    return results;
}

// The plan's files, those of up to plan_memory bytes in all read into
// memory first, each in pieces read side by side: the plan reads a
// container's index and every member's first bytes, which read in place
// (a call to the browser for each window) cost more than the whole file
// read at once. Larger ones are read in place.
const plan_memory = 192 << 20, plan_piece = 4 << 20;
async function in_memory(files) {
    let left = plan_memory;
    return Promise.all(files.map(async (f) => {
        const size = f.data.size;
        if (size === 0 || size > left) return f;
        left -= size;
        const bytes = new Uint8Array(size);
        const pieces = [];
        for (let at = 0; at < size; at += plan_piece)
            pieces.push(f.data.slice(at, Math.min(size, at + plan_piece)).arrayBuffer()
                .then((b) => bytes.set(new Uint8Array(b), at)));
        try {
            await Promise.all(pieces);
            return { path: f.path, data: bytes };
        } catch {
            return f;
        }
    }));
}

// A few conversions of a made-up sound before the first batch, so that the
// browser has compiled the code that a batch runs hot (its JavaScript is
// compiled anew in each Worker, and the WebAssembly tiered up as it runs):
// a first batch then runs as fast as the next. One second of stereo IMA
// ADPCM blocks of silence (72 bytes, 64 samples a channel), through the
// converter, and 32 of them through one --wav of a folder and through
// convert_members().
async function warm_up() {
    const blocks = 750, block = 72;
    const wem = new Uint8Array(52 + blocks * block);
    const view = new DataView(wem.buffer);
    const ascii = (at, text) => [...text].forEach((c, i) => { wem[at + i] = c.charCodeAt(0); });
    ascii(0, 'RIFF'); view.setUint32(4, wem.length - 8, true); ascii(8, 'WAVE');
    ascii(12, 'fmt '); view.setUint32(16, 24, true);
    view.setUint16(20, 2, true); view.setUint16(22, 2, true); view.setUint32(24, 48000, true);
    view.setUint32(28, 54000, true); view.setUint16(32, block, true); view.setUint16(34, 4, true);
    view.setUint16(36, 6, true); view.setUint16(38, 64, true);
    ascii(44, 'data'); view.setUint32(48, blocks * block, true);
    try {
        for (let i = 0; i < 2; ++i) await convert(wem.slice());
        for (let i = 0; i < 2; ++i)
            await convert_folder(unpack_module, Array.from({ length: 32 }, (_, k) => ({ name: `${k}.wem`, data: wem.slice() })));
        for (let i = 0; i < 2; ++i)
            await convert_members(unpack_module, Array.from({ length: 32 }, () => ({ data: wem, pcm: false })));
    } catch {
        // Only time is lost.
    }
}

// A piece of a File, read into this Worker's own buffer (kept from message
// to message: a fresh one of megabytes for each read is memory that the
// browser's process takes from the system and gives back, a page at a
// time, which many Workers at once pay for dearly), through the Blob's
// stream, its chunks copied in; where the browser has no stream,
// FileReaderSync's fresh buffer. (Not a reader of our own buffer, mode
// "byob": Chromium leaves one read of it in some runs pending for ever,
// and the batch with it.)
let span_buffer = null;
async function read_span(blob) {
    const size = blob.size;
    if (!span_buffer || span_buffer.byteLength < size)
        span_buffer = new ArrayBuffer(Math.max(size, span_buffer ? 2 * span_buffer.byteLength : 0));
    let reader;
    try {
        reader = blob.stream().getReader();
    } catch {
        return new Uint8Array(new FileReaderSync().readAsArrayBuffer(blob));
    }
    const into = new Uint8Array(span_buffer, 0, size);
    let at = 0;
    try {
        for (;;) {
            const { value, done } = await reader.read();
            if (done) break;
            if (value.length > size - at) throw new Error(`read more than the ${size} bytes of the piece`);
            into.set(value, at);
            at += value.length;
        }
    } finally {
        reader.releaseLock();
    }
    if (at !== size) throw new Error(`read ${at} bytes of ${size}`);
    return into;
}

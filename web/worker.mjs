// The page's Worker. The page posts the compiled modules once, then one
// message at a time:
//   { plan, files, names }: the plan of quillmere-unpack -l --wav over every
//     file of the batch (files: [{ path, data }], the .wem, .bnk and .pck
//     files under their paths; names: the names files, as names_files()
//     makes them), answered with { n: 'plan', planned };
//   { list, n, input }: a bank or package to list (quillmere-unpack -l),
//     answered with { n, listed };
//   { folder, store, source, jobs }: members and files to convert, one
//     after the other, IMA ADPCM and 16-bit PCM (pcm) alike through the
//     unpacker's --wav, which keeps a .wem's loop points and markers as
//     the native --wav does. Their outputs go back to back into the
//     file store of the batch's folder in the origin's private file system,
//     through a sync access handle, as the tools write them. The inputs are
//     Blobs (jobs[i].input), read side by side, or pieces of one File
//     (source; jobs[i].offset and size), read in one piece.
//   { close }: the batch has ended: the store is closed, so that the page
//     can read it, and { closed } answers.
// Each conversion is answered in { results, store }: its input's size
// (bytes), its status and diagnostic, and for a conversion that succeeded
// where its output lies (at, size); or too_large ('limit', over the page's
// limit; 'storage', past the storage granted, with a detail); or the
// browser's own failure. A failed conversion's partial output is not
// kept: the next output is written over it.
import { list, plan, wav_converter } from './quillmere.mjs';

let convert = null;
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

self.onmessage = async ({ data }) => {
    if (data.module) {
        unpack_module = data.unpack_module;
        convert = wav_converter(unpack_module);
        return;
    }
    if (data.close) {
        close_store();
        self.postMessage({ closed: true });
        return;
    }
    if (data.plan || data.list) {
        const n = data.plan ? 'plan' : data.n;
        let result;
        try {
            result = data.plan ? { n, planned: await plan(unpack_module, data.files, data.names) }
                               : { n, listed: await list(unpack_module, data.input) };
        } catch (e) {
            result = { n, failure: String(e?.message ?? e) };
        }
        self.postMessage({ results: [result] });
        return;
    }
    const results = [];
    try {
        const out = await open_store(data.folder, data.store);
        const handle = out.handle;
        // Pieces of one File: read once, from the first to the last.
        let span = null, span_at = 0;
        if (data.source) {
            span_at = Math.min(...data.jobs.map((j) => j.offset));
            const end = Math.max(...data.jobs.map((j) => j.offset + j.size));
            span = new Uint8Array(new FileReaderSync().readAsArrayBuffer(data.source.slice(span_at, end)));
        }
        // Blobs: the small ones read all at once, side by side (each read
        // waits on the browser), up to prefetch_bytes; the others read in
        // place by the converter (a window at a time), as is one that fails
        // to be read here, which the converter then reports.
        let prefetched = 0;
        const sizes = span ? null : data.jobs.map((j) => j.input.size);
        const bytes = span ? null : await Promise.all(data.jobs.map((j, i) => {
            if (sizes[i] > data.limit || sizes[i] > small_file || prefetched + sizes[i] > prefetch_bytes)
                return j.input;
            prefetched += sizes[i];
            return j.input.arrayBuffer().then((b) => new Uint8Array(b), () => j.input);
        }));
        for (const [i, job] of data.jobs.entries()) {
            const size = span ? job.size : sizes[i];
            if (size > data.limit) {
                results.push({ n: job.n, bytes: size, too_large: 'limit' });
                continue;
            }
            const input = span ? span.slice(job.offset - span_at, job.offset - span_at + job.size) : bytes[i];
            const base = out.at;
            const output = sink(handle, base);
            try {
                const r = await convert(input, { output });
                if (r.kept) {
                    results.push({ n: job.n, bytes: size, failure: 'not 16-bit PCM after all: --wav keeps it as it is' });
                    continue;
                }
                if (r.status === 0) output.flush();
                if (r.status === 0 && output.failure) {
                    results.push({ n: job.n, bytes: size, failure: output.failure });
                } else if (r.status === 0 && !output.full) {
                    results.push({ n: job.n, bytes: size, status: 0, diagnostic: r.diagnostic, at: base, size: r.size });
                    out.at = base + r.size;
                } else if (r.status === 0) {
                    results.push({ n: job.n, bytes: size, too_large: 'storage', detail: 'its output could not be written whole' });
                } else if (output.full) {
                    results.push({ n: job.n, bytes: size, too_large: 'storage', detail: r.diagnostic });
                } else {
                    results.push({ n: job.n, bytes: size, status: r.status, diagnostic: r.diagnostic });
                }
            } catch (e) {
                results.push({ n: job.n, failure: String(e?.message ?? e) });
            }
        }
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
};

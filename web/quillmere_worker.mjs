// The Worker that unpack() and repack() start on a page, where a Blob can
// only be read where it lies from a Worker (WORKERFS reads with
// FileReaderSync): it says it is ready (its modules are loaded), then lists
// and plans the input given (quillmere-unpack -l and -l --wav) with the
// unpacker's compiled module and the names files given, or puts the edits
// given back (quillmere-repack -n, then quillmere-repack) with the
// repacker's, and answers with the result (a repack's outputs handed
// over, not copied), or with the browser's own failure.
import { unpack_here, repack_here } from './quillmere.mjs';

self.onmessage = async ({ data }) => {
    try {
        if (data.repack) {
            const r = await repack_here(data.module, data.repack);
            self.postMessage(r, [...new Set([...r.outputs.values()].map((b) => b.buffer))]);
        } else {
            self.postMessage(await unpack_here(data.module, data.unpack, data.names));
        }
    } catch (e) {
        self.postMessage({ failure: String(e?.message ?? e) });
    }
};
self.postMessage({ ready: true });

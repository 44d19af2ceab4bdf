// The Worker that unpack() starts on a page, where a Blob can only be read
// where it lies from a Worker (WORKERFS reads with FileReaderSync): it says
// it is ready (its modules are loaded), then lists and plans the input
// given (quillmere-unpack -l and -l --wav) with the unpacker's compiled
// module and the names files given, and answers with both, or with the
// browser's own failure.
import { unpack_here } from './quillmere.mjs';

self.onmessage = async ({ data }) => {
    try {
        self.postMessage(await unpack_here(data.module, data.unpack, data.names));
    } catch (e) {
        self.postMessage({ failure: String(e?.message ?? e) });
    }
};
self.postMessage({ ready: true });

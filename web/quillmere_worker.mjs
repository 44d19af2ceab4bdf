// The Worker that unpack() starts on a page, where a Blob can only be read
// where it lies from a Worker (WORKERFS reads with FileReaderSync): it says
// it is ready (its modules are loaded), then lists the input given with the
// unpacker's compiled module, and answers with the listing, or with the
// browser's own failure.
import { list } from './quillmere.mjs';

self.onmessage = async ({ data }) => {
    try {
        self.postMessage(await list(data.module, data.list));
    } catch (e) {
        self.postMessage({ failure: String(e?.message ?? e) });
    }
};
self.postMessage({ ready: true });

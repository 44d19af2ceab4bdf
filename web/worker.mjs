// The page's Worker. The page posts the compiled modules once, then jobs one
// at a time: a file to convert, answered with the result of convert(), or a
// bank or package to list, answered with quillmere-unpack -l's result; or
// with the browser's own failure. The .wav bytes are transferred, not
// copied; a buffer of 2 GB or more cannot be posted, so a large output goes
// as a Blob instead (made of parts under that size, which a Blob can take).
import { converter, list } from './quillmere.mjs';

let convert = null;
let unpack_module = null;
const large = 2 ** 30;

self.onmessage = async ({ data }) => {
    if (data.module) {
        convert = converter(data.module);
        unpack_module = data.unpack_module;
        return;
    }
    const { id, input } = data;
    try {
        if (data.list) {
            self.postMessage({ id, ...(await list(unpack_module, input)) });
            return;
        }
        const { status, diagnostic, wav } = await convert(input);
        if (wav.buffer.byteLength < large) {
            self.postMessage({ id, status, diagnostic, wav }, [wav.buffer]);
        } else {
            const parts = [];
            for (let at = 0; at < wav.length; at += large)
                parts.push(wav.subarray(at, at + large));
            self.postMessage({ id, status, diagnostic, wav: new Blob(parts) });
        }
    } catch (e) {
        self.postMessage({ id, failure: String(e?.message ?? e) });
    }
};

// One conversion at a time: the page posts the compiled module once, then
// files; each file is answered with the result of convert() or with the
// browser's own failure. The .wav bytes are transferred, not copied; a
// buffer of 2 GB or more cannot be posted, so a large output goes as a Blob
// instead (made of parts under that size, which a Blob can take).
import { converter } from './quillmere.mjs';

let convert = null;
const large = 2 ** 30;

self.onmessage = async ({ data }) => {
    if (data.module) {
        convert = converter(data.module);
        return;
    }
    const { id, input } = data;
    try {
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

// The module API in a module Worker, as another web tool would use it, for
// the browser test and bench/web: the compiled module once ({ module }),
// then inputs, each answered with convert()'s result (its .wav bytes
// transferred), or the browser's own failure.
import { converter } from '/quillmere.mjs';

let convert = null;

self.onmessage = async ({ data }) => {
    if (data.module) {
        convert = converter(data.module);
        return;
    }
    try {
        const r = await convert(data.input);
        self.postMessage(r, [r.wav.buffer]);
    } catch (e) {
        self.postMessage({ failure: String(e?.message ?? e) });
    }
};

// The page's zip, made in a Worker of its own: every entry is read from
// disk a slice at a time (an output from its Worker's store in the origin's
// private file system, a kept member from the File it came from) and the
// zip is written into the batch's folder there through a sync access
// handle, as fflate streams it. Nothing of it is held in memory but a
// slice. Entries are stored (PCM hardly compresses), their names UTF-8 and
// marked as made on Unix, so that Info-ZIP's unzip, 7-Zip and Python's
// zipfile all read the names as UTF-8.
//
// { folder, name, entries: [{ path, store, at, size } | { path, blob }] }
// is answered with { name, size } once the zip is whole, or { failure }.
import { Zip, ZipPassThrough } from './fflate.mjs';

const slice_size = 4 << 20;
const unix = 3;                         // "version made by": Unix
const regular_file = 0o100644 << 16;    // -rw-r--r--, Unix's external attributes

self.onmessage = async ({ data }) => {
    let handle = null;
    try {
        const root = await navigator.storage.getDirectory();
        const folder = await root.getDirectoryHandle(data.folder);
        handle = await (await folder.getFileHandle(data.name, { create: true })).createSyncAccessHandle();
        handle.truncate(0);
        let at = 0, failed = null, done = false;
        const zip = new Zip((err, chunk, final) => {
            if (err) {
                failed = err;
                return;
            }
            if (handle.write(chunk, { at }) !== chunk.length)
                failed = new Error('the storage took only part of a write (is it full?)');
            at += chunk.length;
            if (final) done = true;
        });
        const stores = new Map();
        const reader = new FileReaderSync();
        for (const entry of data.entries) {
            let blob = entry.blob;
            if (!blob) {
                if (!stores.has(entry.store))
                    stores.set(entry.store, await (await folder.getFileHandle(entry.store)).getFile());
                blob = stores.get(entry.store).slice(entry.at, entry.at + entry.size);
            }
            const file = new ZipPassThrough(entry.path);
            file.os = unix;
            file.attrs = regular_file;
            zip.add(file);
            if (blob.size === 0) file.push(new Uint8Array(0), true);
            for (let from = 0; from < blob.size; from += slice_size) {
                const to = Math.min(blob.size, from + slice_size);
                file.push(new Uint8Array(reader.readAsArrayBuffer(blob.slice(from, to))), to === blob.size);
                if (failed) throw failed;
            }
        }
        zip.end();
        if (failed) throw failed;
        if (!done) throw new Error('the zip was not completed');
        handle.truncate(at);
        handle.flush();
        handle.close();
        handle = null;
        self.postMessage({ name: data.name, size: at });
    } catch (e) {
        self.postMessage({ failure: String(e?.message ?? e) });
    } finally {
        handle?.close();
    }
};

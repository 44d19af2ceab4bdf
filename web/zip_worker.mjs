// The page's zip, made in a Worker of its own: every entry is read from
// disk a slice at a time and the zip is written into the batch's folder in
// the origin's private file system through a sync access handle. An output
// is read from its Worker's store through a sync access handle too, into
// one buffer used over and over; a kept member from the File it came from,
// as a stream. Nothing of it is held in memory but that buffer, a stream's
// pieces and the central directory: reading gigabytes as fresh buffers a
// slice each would leave them for the collector to find, faster than it
// does.
//
// The entries are stored, not compressed (PCM hardly compresses). Each
// local header is written with the entry's size, and its CRC-32 is put in
// once the data are written (the handle writes anywhere): no data
// descriptors, so that the local and central headers agree for every
// reader. Names are UTF-8, flagged so (bit 11) and marked as made on Unix,
// so that Info-ZIP's unzip, 7-Zip and Python's zipfile all read them as
// UTF-8; past 4 GiB, or past 65,535 entries, the ZIP64 records hold what
// the classic fields cannot.
//
// { folder, name, entries: [{ path, store, at, size } | { path, source, at, size }] }
// (store: an output's file in the batch's folder; source: the File a kept
// member lies in) is answered with { name, size } once the zip is whole, or
// { failure }.

const slice_size = 4 << 20;
const made_by_unix = 3 << 8;
const utf8_names = 0x0800;
const regular_file = 0o100644 * 0x10000; // -rw-r--r--, as Unix's external attributes
const most_32 = 0xffffffff, most_16 = 0xffff;

// CRC-32 (the zip's: reflected, polynomial 0xEDB88320), eight bytes a step:
// tables[k][n] is the CRC of byte n followed by k zero bytes.
const tables = (() => {
    const t = Array.from({ length: 8 }, () => new Uint32Array(256));
    for (let n = 0; n < 256; ++n) {
        let c = n;
        for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
        t[0][n] = c >>> 0;
    }
    for (let n = 0; n < 256; ++n)
        for (let k = 1; k < 8; ++k) t[k][n] = (t[k - 1][n] >>> 8) ^ t[0][t[k - 1][n] & 0xff];
    return t;
})();
function crc_update(crc, b) {
    const [t0, t1, t2, t3, t4, t5, t6, t7] = tables;
    let c = ~crc >>> 0, i = 0;
    for (const end = b.length - (b.length % 8); i < end; i += 8) {
        c ^= b[i] | (b[i + 1] << 8) | (b[i + 2] << 16) | (b[i + 3] << 24);
        c = t7[c & 0xff] ^ t6[(c >>> 8) & 0xff] ^ t5[(c >>> 16) & 0xff] ^ t4[c >>> 24] ^
            t3[b[i + 4]] ^ t2[b[i + 5]] ^ t1[b[i + 6]] ^ t0[b[i + 7]];
    }
    for (; i < b.length; ++i) c = t0[(c ^ b[i]) & 0xff] ^ (c >>> 8);
    return ~c >>> 0;
}

// Little-endian fields, written in order.
function record(size) {
    const bytes = new Uint8Array(size);
    const view = new DataView(bytes.buffer);
    let at = 0;
    return {
        bytes,
        u16(v) { view.setUint16(at, v, true); at += 2; return this; },
        u32(v) { view.setUint32(at, v, true); at += 4; return this; },
        u64(v) { view.setBigUint64(at, BigInt(v), true); at += 8; return this; },
        raw(b) { bytes.set(b, at); at += b.length; return this; },
    };
}

// The time of the zip, in MS-DOS form, for every entry.
function dos_time(d) {
    return {
        time: (d.getHours() << 11) | (d.getMinutes() << 5) | (d.getSeconds() >> 1),
        date: (Math.max(0, d.getFullYear() - 1980) << 9) | ((d.getMonth() + 1) << 5) | d.getDate(),
    };
}

self.onmessage = async ({ data }) => {
    let handle = null;
    try {
        const root = await navigator.storage.getDirectory();
        const folder = await root.getDirectoryHandle(data.folder);
        handle = await (await folder.getFileHandle(data.name, { create: true })).createSyncAccessHandle();
        handle.truncate(0);
        let at = 0;
        const put = (bytes, where = at) => {
            if (handle.write(bytes, { at: where }) !== bytes.length)
                throw new Error('the storage took only part of a write (is it full?)');
            if (where === at) at += bytes.length;
        };
        const when = dos_time(new Date());
        const encoder = new TextEncoder();
        const buffer = new Uint8Array(slice_size);
        const central = [];
        for (const entry of data.entries) {
            const name = encoder.encode(entry.path);
            const size = entry.size;
            // Outputs are under 4 GiB (a WAVE file's sizes are 32-bit), a
            // kept member too; its local header needs no ZIP64 sizes.
            if (size >= most_32) throw new Error(`${entry.path}: 4 GiB or more, past what this zip writer stores`);
            const offset = at;
            const local = record(30 + name.length)
                .u32(0x04034b50).u16(20).u16(utf8_names).u16(0).u16(when.time).u16(when.date)
                .u32(0).u32(size).u32(size).u16(name.length).u16(0).raw(name);
            put(local.bytes);
            let crc = 0, done = 0;
            const take = (piece) => {
                crc = crc_update(crc, piece);
                put(piece);
                done += piece.length;
            };
            if (entry.store) {
                const store = await open_store(folder, entry.store);
                while (done < size) {
                    const got = store.read(buffer.subarray(0, Math.min(slice_size, size - done)), { at: entry.at + done });
                    if (got === 0) break;
                    take(buffer.subarray(0, got));
                }
            } else {
                const reader = entry.source.slice(entry.at, entry.at + size).stream().getReader();
                for (let r; !(r = await reader.read()).done;) take(r.value);
            }
            if (done !== size) throw new Error(`${entry.path}: ${done} bytes read of its ${size}`);
            put(record(4).u32(crc).bytes, offset + 14);
            central.push({ name, size, crc, offset });
        }

        // The central directory; ZIP64 fields for what does not fit.
        const cd_offset = at;
        for (const e of central) {
            const far = e.offset >= most_32;
            const extra = far ? record(12).u16(1).u16(8).u64(e.offset).bytes : new Uint8Array(0);
            const version = far ? 45 : 20;
            put(record(46 + e.name.length + extra.length)
                .u32(0x02014b50).u16(made_by_unix | version).u16(version).u16(utf8_names).u16(0)
                .u16(when.time).u16(when.date).u32(e.crc).u32(e.size).u32(e.size)
                .u16(e.name.length).u16(extra.length).u16(0).u16(0).u16(0).u32(regular_file)
                .u32(far ? most_32 : e.offset).raw(e.name).raw(extra).bytes);
        }
        const cd_size = at - cd_offset;
        const count = central.length;
        if (count >= most_16 || cd_offset >= most_32 || cd_size >= most_32) {
            const zip64_end = at;
            put(record(56).u32(0x06064b50).u64(44).u16(made_by_unix | 45).u16(45).u32(0).u32(0)
                .u64(count).u64(count).u64(cd_size).u64(cd_offset).bytes);
            put(record(20).u32(0x07064b50).u32(0).u64(zip64_end).u32(1).bytes);
        }
        put(record(22).u32(0x06054b50).u16(0).u16(0)
            .u16(Math.min(count, most_16)).u16(Math.min(count, most_16))
            .u32(Math.min(cd_size, most_32)).u32(Math.min(cd_offset, most_32)).u16(0).bytes);
        handle.truncate(at);
        handle.close();
        handle = null;
        self.postMessage({ name: data.name, size: at });
    } catch (e) {
        self.postMessage({ failure: String(e?.message ?? e) });
    } finally {
        handle?.close();
        close_stores();
    }
};

// The stores read from, each opened once (the Workers that wrote them have
// closed them).
const stores = new Map();
async function open_store(folder, name) {
    if (!stores.has(name))
        stores.set(name, await (await folder.getFileHandle(name)).createSyncAccessHandle());
    return stores.get(name);
}
function close_stores() {
    for (const store of stores.values()) store.close();
    stores.clear();
}

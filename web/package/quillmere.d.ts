// Types of quillmere's module API: quillmere.mjs (browsers, bundlers) and
// quillmere_node.mjs (Node.js) export the same.

/** What convert() and unpack() take: a Blob or File, or bytes. */
export type Input = Blob | Uint8Array;

/** One conversion, as the command line `quillmere in.wem out.wav` ends. */
export interface ConvertResult {
    /** The command line's exit status: 0, or 1 on a failure. */
    status: number;
    /** '' or the one line that the command line prints on stderr, without its newline. */
    diagnostic: string;
    /** Exactly the bytes that the command line leaves in the output file, also on failure. */
    wav: Uint8Array;
}

/** A member of a bank or package: a line of `quillmere-unpack -l`. */
export interface Member {
    /** Where `quillmere-unpack INPUT OUT_DIR` writes it under OUT_DIR, '/' between folders. */
    path: string;
    /** Its bytes: a slice of the input. */
    blob: Blob;
    /**
     * 'prefetch': a bank's medium that holds only the first bytes of a
     * streamed sound (a prefetch copy, under the sound's own id), written
     * byte for byte but not a whole .wem: its RIFF size is the whole sound's.
     */
    kind: 'bank' | 'stream' | 'external' | 'media' | 'prefetch';
    /** The member's id, in decimal (externals' ids are 64-bit). */
    id: string;
    /** Its language's folder name; null for the media of a bank on its own. */
    language: string | null;
    /** Where its bytes lie in the input. */
    offset: number;
    size: number;
    /** The format tag of its "fmt " chunk (2: IMA ADPCM, which convert() converts); null for none. */
    codec: number | null;
}

/** The listing of a bank or package, as `quillmere-unpack -l` prints it. */
export interface Listing {
    status: number;
    diagnostic: string;
    /** The lines of stdout. */
    text: string;
}

/**
 * Converts one .wem file; rejects only when the browser itself fails, or
 * when the converter's .wasm cannot be loaded ("quillmere: cannot load URL: WHY").
 */
export function convert(input: Input): Promise<ConvertResult>;

/**
 * The members of a bank or package, after the checks of `quillmere-unpack`;
 * rejects with an Error whose message (and `diagnostic`) is the line that
 * the command line prints when the input breaks a rule, or with
 * "quillmere: cannot load URL: WHY" when one of the package's files cannot be.
 */
export function unpack(input: Input): Promise<Member[]>;

/**
 * Compiles a core's .wasm (the converter's unless another URL is given; a
 * relative one is taken from the asset folder, or from the module), for
 * Workers to share; rejects with "quillmere: cannot load URL: WHY".
 */
export function compile(url?: string | URL): Promise<WebAssembly.Module>;

/** convert() over an already compiled converter module. */
export function converter(module: WebAssembly.Module, factory?: unknown): (input: Input) => Promise<ConvertResult>;

/** unpack() over an already compiled unpacker module (compile(unpack_core_url)). */
export function unpacker(module: WebAssembly.Module): (input: Input) => Promise<Member[]>;

/**
 * Where the package's files are served from, when a bundler left them
 * behind (esbuild, say): a folder (a relative URL is taken from the page's
 * address) holding quillmere_core.wasm, quillmere_unpack_core.wasm,
 * quillmere_worker.mjs, quillmere.mjs, quillmere_core.mjs and
 * quillmere_unpack_core.mjs as the package has them; null: beside the
 * module. Calls made after it load the files from there.
 */
export function set_asset_base(base: string | URL | null): void;

/** The converter's .wasm: beside the module, or in the asset folder. */
export let core_url: URL;

/** The unpacker's .wasm: beside the module, or in the asset folder. */
export let unpack_core_url: URL;

/** How a file: URL is read (the Node.js entry reads the disk; elsewhere every URL is fetched). */
export function read_files_with(read: ((url: URL) => Promise<ArrayBuffer | Uint8Array>) | null): void;

/** `quillmere-unpack -l` in this thread, over a compiled unpacker module. */
export function list(module: WebAssembly.Module, input: Input): Promise<Listing>;

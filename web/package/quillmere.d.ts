// Types of quillmere's module API (quillmere.mjs).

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
    kind: 'bank' | 'stream' | 'external' | 'media';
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

/** Converts one .wem file; rejects only when the browser itself fails. */
export function convert(input: Input): Promise<ConvertResult>;

/**
 * The members of a bank or package, after the checks of `quillmere-unpack`;
 * rejects with an Error whose message (and `diagnostic`) is the line that
 * the command line prints when the input breaks a rule.
 */
export function unpack(input: Input): Promise<Member[]>;

/** Compiles a core's .wasm (the converter's unless another URL is given), for Workers to share. */
export function compile(url?: string | URL): Promise<WebAssembly.Module>;

/** convert() over an already compiled converter module. */
export function converter(module: WebAssembly.Module, factory?: unknown): (input: Input) => Promise<ConvertResult>;

/** unpack() over an already compiled unpacker module (compile(unpack_core_url)). */
export function unpacker(module: WebAssembly.Module): (input: Input) => Promise<Member[]>;

/** The unpacker's .wasm, beside the module. */
export const unpack_core_url: URL;

/** `quillmere-unpack -l` in this thread, over a compiled unpacker module. */
export function list(module: WebAssembly.Module, input: Input): Promise<Listing>;

// quillmere under Node.js: the module of quillmere.mjs, its .wasm files
// (file: URLs, beside it) read from the disk, where fetch() cannot read
// them, and XML info files read with saxes (Node.js has no DOMParser). The
// package's "node" export; quillmere.mjs, which imports no module of
// Node's own, is the one for browsers and bundlers.
import { readFile } from 'node:fs/promises';
import saxes from 'saxes';
import { read_files_with, xml_parser_with } from './quillmere.mjs';

read_files_with(readFile);
xml_parser_with(saxes.SaxesParser);

export * from './quillmere.mjs';

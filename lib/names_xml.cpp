// names_xml: SoundbanksInfo.xml (or a bank's own .xml), read as it streams
// in, chunk by chunk: with expat, or on Windows with XmlLite, the reader
// that comes with the system (xmllite.dll). Its records are SoundBank and
// File elements, wherever they sit: each has an Id and a Language
// attribute and a ShortName child (the three taken as attributes or
// children alike). Everything else is read past.
//
// Nothing but the document is read: a DOCTYPE is a fault, so no DTD, no
// entity declaration and no external reference is ever followed; the
// input is UTF-8 whatever it declares. Memory stays bounded: at most
// most_depth elements open, no field kept past most_field bytes, and no
// token that the parser holds whole past most_token. Both readers take
// the same records and give the same lines; where XmlLite finds a fault
// that has no counterpart among expat's, its line says so in its own words.
#if defined(_WIN32)
// The COM interfaces in their C form (a table of functions, called with
// the object as their first argument), so that the stream given to
// XmlLite is a plain struct.
#define CINTERFACE
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#endif

#include "names.hpp"

#include <algorithm>
#include <cstring>

#if defined(_WIN32) || defined(QUILLMERE_HAVE_EXPAT)

namespace {

// --- The records, as either parser reports the elements ------------------

struct xml_record {
    int depth; // of its element
    name_kind kind;
    uint64_t line;
    std::string id, name, language;
    bool has_id, has_name;
};

struct xml_records {
    name_table *names;
    uint64_t lines_before;        // of the file, before the document's first byte
    std::vector<xml_record> open; // the records whose elements are open
    size_t records;               // of open, the ones in use
    int depth;                    // elements open
    // The field whose text is being read (null: none), of open[field_record]
    // (an index: open may grow meanwhile), from its element at field_depth.
    std::string xml_record::*field;
    size_t field_record;
    int field_depth;
    const char *field_name;
    bool failed;
    names_fault why;
};

// The first fault is the one reported.
void fail(xml_records *x, uint64_t line, std::string text) {
    if (x->failed) return;
    x->failed = true;
    x->why = {line, std::move(text)};
}

bool is_utf8_name(std::string_view encoding) {
    const std::string e = folded_name(encoding);
    return e == "utf-8" || e == "us-ascii";
}

std::string encoding_fault(std::string_view encoding) {
    return "declares the encoding '" + one_line(encoding) +
           "': info files are read as UTF-8 only";
}

const char *const doctype_fault =
    "a DOCTYPE: document type declarations are refused (no DTD or entity is "
    "read)";

std::string depth_fault() {
    return "elements nested deeper than " + std::to_string(most_depth);
}

// The field of a record that a child element (or attribute) of that name
// holds, or null.
std::string xml_record::*field_of(xml_record *r, const char *name,
                                  const char **which) {
    if (strcmp(name, "ShortName") == 0) {
        r->has_name = true;
        *which = "ShortName";
        return &xml_record::name;
    }
    if (strcmp(name, "Id") == 0) {
        r->has_id = true;
        *which = "Id";
        return &xml_record::id;
    }
    if (strcmp(name, "Language") == 0) {
        *which = "Language";
        return &xml_record::language;
    }
    return nullptr;
}

// An element opens, on the given line (of the document): the record it
// begins, whose attributes follow, or null.
xml_record *element_start(xml_records *x, const char *name, uint64_t line) {
    if (x->failed) return nullptr;
    if (++x->depth > most_depth) {
        fail(x, line, depth_fault());
        return nullptr;
    }
    const bool bank = strcmp(name, "SoundBank") == 0;
    if (bank || strcmp(name, "File") == 0) {
        if (x->records == x->open.size()) x->open.emplace_back();
        xml_record &r = x->open[x->records++];
        r.depth = x->depth;
        r.kind = bank ? name_bank : name_file;
        r.line = line;
        r.id.clear();
        r.name.clear();
        r.language.clear();
        r.has_id = r.has_name = false;
        return &r;
    }
    if (x->records && !x->field &&
        x->open[x->records - 1].depth == x->depth - 1) {
        xml_record &r = x->open[x->records - 1];
        if ((x->field = field_of(&r, name, &x->field_name))) {
            (r.*x->field).clear();
            x->field_record = x->records - 1;
            x->field_depth = x->depth;
        }
    }
    return nullptr;
}

void record_attribute(xml_records *x, xml_record *r, const char *name,
                      std::string_view value) {
    const char *which;
    if (std::string xml_record::*f = field_of(r, name, &which)) {
        if (value.size() > most_field) {
            fail(x, r->line, std::string("an attribute ") + which +
                                 " of more than " +
                                 std::to_string(most_field) + " bytes");
            return;
        }
        r->*f = value;
    }
}

// Text (of any element), on the given line.
void element_text(xml_records *x, std::string_view text, uint64_t line) {
    if (x->failed || !x->field || x->depth != x->field_depth) return;
    std::string &field = x->open[x->field_record].*x->field;
    if (field.size() + text.size() > most_field) {
        fail(x, line,
             std::string("a ") + x->field_name + " of more than " +
                 std::to_string(most_field) + " bytes");
        return;
    }
    field.append(text);
}

void element_end(xml_records *x) {
    if (x->failed) return;
    if (x->field && x->depth == x->field_depth) x->field = nullptr;
    if (x->records && x->open[x->records - 1].depth == x->depth) {
        const xml_record &r = x->open[--x->records];
        if (r.has_id) {
            const std::string bad =
                add_record(x->names, r.kind, r.id, r.has_name ? r.name : "",
                           r.language);
            if (!bad.empty()) fail(x, r.line, bad);
        }
    }
    --x->depth;
}

} // namespace

#endif

#if defined(_WIN32)

// --- XmlLite --------------------------------------------------------------
//
// xmllite.dll is loaded from the system's folder when an XML info file is
// read (mingw-w64 has its header but no import library, and a DLL of that
// name beside the program is never taken for it). The file is given to
// the reader as a stream of its chunks, through a byte scanner that keeps
// the rules that need no parser, each with expat's line: well-formed UTF-8
// of XML's characters, no DOCTYPE, no entity but the five predefined ones
// and character references, each attribute of a tag once, no token past
// its limit, nothing but comments and processing instructions after the
// root, and a document that is whole at its end. A fault that the scanner
// finds is held: the stream stops before it (E_PENDING), so that the
// parser first gives every node before it, and a fault of its own there,
// as expat would. Line ends reach the parser as LF, as XML reads them, and
// a comment as an empty one with the same lines (nothing in it is read):
// wine's XmlLite, which the Windows tests run, takes a lone CR for no line
// end and may fail on a long comment.

#include <unordered_set>

#include <windows.h>
#include <xmllite.h>

namespace {

// The interfaces asked for or answered to, here so that no library of
// interface ids is linked.
const IID iid_xml_reader = {0x7279fc81, 0x709d, 0x4095,
                            {0xb6, 0x3d, 0x69, 0xfe, 0x4b, 0x0d, 0x90, 0x30}};
const IID iid_unknown = {0x00000000, 0x0000, 0x0000,
                         {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID iid_sequential_stream = {
    0x0c733a30, 0x2a1c, 0x11ce, {0xad, 0xe5, 0x00, 0xaa, 0x00, 0x44, 0x77, 0x3d}};

// Where the scanner is in the document's syntax.
enum scan_state : uint8_t {
    in_text,    // character data (or space around the root)
    in_open,    // after '<'
    in_bang,    // after "<!": a comment, CDATA section or declaration
    in_tag,     // a start or end tag
    in_quoted,  // an attribute value
    in_comment, // <!-- ... -->
    in_cdata,   // <![CDATA[ ... ]]>
    in_pi,      // <? ... ?>
    in_decl,    // <!... >, another declaration (which the parser refuses)
    in_ref,     // after '&'
};

struct xml_scanner {
    scan_state state, ref_from; // ref_from: where a reference returns to
    char quote;                 // of the attribute value
    char last, before_last;     // the two bytes before this one
    int dashes;                 // '-' in a row, in a comment
    bool tag_is_end, tag_slash; // "</", and '/' the last byte but space
    bool root_seen, root_ended;
    bool cr;        // the last byte was CR (CR LF is one line end)
    int depth;      // elements open
    int utf8_left;  // continuation bytes still due
    uint32_t code;  // the character they complete
    uint32_t least; // its least value (longer forms of it are refused)
    uint64_t line, token_line;
    size_t token, run; // bytes of the markup token, and of the text run
    std::string bang;  // what follows "<!", up to 7 bytes
    std::string ref;   // a reference's name, up to 64 bytes
    std::string withheld; // the bytes of either, with "<" or "&" before
    std::string word;     // of a tag: the name being read
    size_t words;         // of a tag: names read (its own, then attributes')
    std::unordered_set<std::string> attributes; // of a tag: their names
};

struct lite_reader {
    xml_records x;
    chunk_reader *r;
    xml_scanner scan;
    std::string owed; // bytes for the parser that did not fit its buffer
    // A fault that the scanner found at the byte after the last one given
    // to the parser: the reader's once the parser has given every node
    // before it.
    bool pending;
    uint64_t pending_line;
    std::string pending_text;
    bool pending_run; // a text run too long: which line depends on the field
    bool pending_end; // elements open at the end: the parser has every token
    bool ended;       // the parser was told that the file ends
};

struct stream_object {
    ISequentialStream base; // first: XmlLite's pointer to the stream is ours
    lite_reader *reader;
};

void hold(lite_reader *l, uint64_t line, std::string text, bool run = false) {
    if (l->pending) return;
    l->pending = true;
    l->pending_line = line;
    l->pending_text = std::move(text);
    l->pending_run = run;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_xml_char(uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

const char *const bad_token = "not well-formed XML: not well-formed (invalid token)";

std::string token_fault() {
    return "a tag, comment or text run of more than " +
           std::to_string(most_token) + " bytes";
}

// The encoding that an XML declaration's text (between "<?xml" and "?>")
// names, or "" where it names none.
std::string declared_encoding(std::string_view d) {
    const size_t at = d.find("encoding");
    if (at == std::string::npos) return "";
    size_t i = at + 8;
    while (i < d.size() && is_space(d[i])) ++i;
    if (i == d.size() || d[i] != '=') return "";
    ++i;
    while (i < d.size() && is_space(d[i])) ++i;
    if (i == d.size() || (d[i] != '"' && d[i] != '\'')) return "";
    const size_t end = d.find(d[i], i + 1);
    if (end == std::string::npos) return "";
    return std::string(d.substr(i + 1, end - i - 1));
}

// A reference "&name;" (name without '&' and ';'): "" where it needs no
// DTD, else its fault.
std::string ref_fault(const std::string &name) {
    if (name == "amp" || name == "lt" || name == "gt" || name == "apos" ||
        name == "quot")
        return "";
    if (name.empty()) return bad_token;
    if (name[0] != '#') return "not well-formed XML: undefined entity";
    const bool hex = name.size() > 1 && name[1] == 'x';
    const size_t first = hex ? 2 : 1;
    if (name.size() == first) return bad_token;
    uint32_t value = 0;
    for (size_t i = first; i < name.size(); ++i) {
        const char c = name[i];
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = uint32_t(c - '0');
        else if (hex && c >= 'a' && c <= 'f')
            digit = uint32_t(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F')
            digit = uint32_t(c - 'A' + 10);
        else
            return bad_token;
        if (value <= 0x10FFFF) value = value * (hex ? 16 : 10) + digit;
    }
    return is_xml_char(value)
               ? ""
               : "not well-formed XML: reference to invalid character number";
}

// The document's next bytes in[0, size), scanned and written to out (room
// bytes at most; what does not fit is owed): how many were taken. It stops
// at a fault, which it holds, and when out is full.
size_t scan_bytes(lite_reader *l, const char *in, size_t size, char *out,
                  size_t room, size_t *written) {
    xml_scanner &s = l->scan;
    size_t w = 0;
    const auto emit = [&](char c) {
        if (w < room)
            out[w++] = c;
        else
            l->owed += c;
    };
    size_t i = 0;
    for (; i < size && w < room; ++i) {
        const char c = in[i];
        const auto u = static_cast<unsigned char>(c);
        const auto held = [&](uint64_t line, std::string text, bool run = false) {
            hold(l, line, std::move(text), run);
            *written = w;
            return i;
        };
        // The character, checked as UTF-8 and as one that XML allows.
        if (s.utf8_left) {
            if ((u & 0xC0) != 0x80) return held(s.line, bad_token);
            s.code = s.code << 6 | (u & 0x3F);
            if (--s.utf8_left == 0 &&
                (s.code < s.least || (s.code >= 0xD800 && s.code <= 0xDFFF) ||
                 !is_xml_char(s.code)))
                return held(s.line, bad_token);
        } else if (u >= 0x80) {
            if (u >= 0xC2 && u <= 0xDF)
                s.utf8_left = 1, s.code = u & 0x1F, s.least = 0x80;
            else if (u >= 0xE0 && u <= 0xEF)
                s.utf8_left = 2, s.code = u & 0x0F, s.least = 0x800;
            else if (u >= 0xF0 && u <= 0xF4)
                s.utf8_left = 3, s.code = u & 0x07, s.least = 0x10000;
            else
                return held(s.line, bad_token);
        } else if (!is_xml_char(u)) {
            return held(s.line, bad_token);
        }
        // Lines end with LF, CR LF or CR.
        if (c == '\n') {
            if (!s.cr) ++s.line;
        } else if (c == '\r') {
            ++s.line;
        }
        s.cr = c == '\r';

        // Sizes: of the markup token, or of the text run.
        if (s.state == in_text || s.state == in_cdata ||
            (s.state == in_ref && s.ref_from == in_text)) {
            if (++s.run > most_token) return held(s.line, "", true);
        } else if (++s.token > most_token) {
            return held(s.line, token_fault());
        }

        bool kept = true; // the byte goes to the parser
        switch (s.state) {
        case in_text:
            if (c == '<') {
                s.state = in_open;
                s.token = 1;
                s.token_line = s.line;
            } else if (c == '&') {
                s.state = in_ref;
                s.ref_from = in_text;
                s.ref.clear();
            } else if (s.depth == 0 && !is_space(c)) {
                return held(s.line, s.root_ended
                                        ? "not well-formed XML: junk after "
                                          "document element"
                                        : bad_token);
            }
            break;
        case in_open:
            if (c == '!') {
                s.state = in_bang;
                s.bang.clear();
            } else if (c == '?') {
                s.state = in_pi;
            } else {
                if (s.depth == 0 && s.root_ended && c != '/')
                    return held(s.token_line, "not well-formed XML: junk after "
                                              "document element");
                s.state = in_tag;
                s.tag_is_end = c == '/';
                s.tag_slash = false;
                s.word.assign(1, c);
                s.words = 0;
                s.attributes.clear();
                if (s.depth == 0 && !s.tag_is_end) s.root_seen = true;
            }
            break;
        case in_bang:
            s.bang += c;
            if (s.bang == "--") {
                s.state = in_comment;
                s.dashes = 0;
            } else if (s.bang == "[CDATA[") {
                s.state = in_cdata;
            } else if (s.bang == "DOCTYPE") {
                return held(s.token_line, doctype_fault);
            } else if (!std::string_view("--").starts_with(s.bang) &&
                       !std::string_view("[CDATA[").starts_with(s.bang) &&
                       !std::string_view("DOCTYPE").starts_with(s.bang)) {
                s.state = in_decl;
            }
            break;
        case in_tag:
            // Its name, then its attributes' names, each once.
            if (is_space(c) || c == '=' || c == '/' || c == '>' || c == '"' ||
                c == '\'') {
                if (!s.word.empty() && s.words++ > 0 &&
                    !s.attributes.insert(s.word).second)
                    return held(s.line, "not well-formed XML: duplicate attribute");
                s.word.clear();
            } else {
                s.word += c;
            }
            if (c == '"' || c == '\'') {
                s.state = in_quoted;
                s.quote = c;
            } else if (c == '>') {
                if (s.tag_is_end) {
                    if (s.depth > 0 && --s.depth == 0) s.root_ended = true;
                } else if (s.tag_slash) {
                    if (s.depth == 0) s.root_ended = true;
                } else {
                    ++s.depth;
                }
                s.state = in_text;
                s.run = 0;
            } else if (!is_space(c)) {
                s.tag_slash = c == '/';
            }
            break;
        case in_quoted:
            if (c == s.quote) {
                s.state = in_tag;
                s.tag_slash = false;
            } else if (c == '&') {
                s.state = in_ref;
                s.ref_from = in_quoted;
                s.ref.clear();
            }
            break;
        case in_ref:
            if (c == ';') {
                std::string bad = ref_fault(s.ref);
                if (!bad.empty()) return held(s.line, std::move(bad));
                s.state = s.ref_from;
            } else if (is_space(c) || strchr("<>&\"'", c) || s.ref.size() == 64) {
                return held(s.line, bad_token);
            } else {
                s.ref += c;
            }
            break;
        case in_comment:
            // "--" only before the '>' that ends it, and not after a '-' of
            // its text.
            kept = c == '\n' || c == '\r';
            if (c == '-') {
                ++s.dashes;
            } else if (c == '>' && s.dashes >= 2) {
                if (s.dashes > 2) return held(s.line, bad_token);
                s.state = in_text;
                s.run = 0;
                for (char d : std::string_view("-->")) emit(d);
            } else {
                if (s.dashes >= 2) return held(s.line, bad_token);
                s.dashes = 0;
            }
            break;
        case in_cdata:
            if (c == '>' && s.last == ']' && s.before_last == ']') s.state = in_text;
            break;
        case in_pi:
            if (c == '>' && s.last == '?') {
                s.state = in_text;
                s.run = 0;
            }
            break;
        case in_decl:
            if (c == '>') {
                s.state = in_text;
                s.run = 0;
            }
            break;
        }
        s.before_last = s.last;
        s.last = c;
        // The start of a token, and a reference, reach the parser once the
        // scanner knows them good: a fault in them is held before their
        // first byte, where the parser has a whole token before it.
        if (s.state == in_open || s.state == in_bang || s.state == in_ref) {
            s.withheld += c;
            continue;
        }
        for (char d : s.withheld) emit(d);
        s.withheld.clear();
        // Line ends reach the parser as LF, as XML reads them.
        if (kept && !(c == '\n' && s.before_last == '\r')) emit(c == '\r' ? '\n' : c);
    }
    *written = w;
    return i;
}

// At the end of the file: the fault of a document that is not whole, held.
void scan_end(lite_reader *l) {
    const xml_scanner &s = l->scan;
    if (s.utf8_left) {
        hold(l, s.line, bad_token);
    } else if (s.state != in_text) {
        hold(l, s.token_line, "not well-formed XML: unclosed token");
    } else if (!s.root_seen || s.depth > 0) {
        hold(l, s.line, "not well-formed XML: no element found");
        l->pending_end = true;
    }
}

// The held fault becomes the reader's.
void take_pending(lite_reader *l) {
    const uint64_t line = l->x.lines_before + l->pending_line;
    if (!l->pending_run)
        fail(&l->x, line, l->pending_text);
    else if (l->x.field)
        fail(&l->x, line,
             std::string("a ") + l->x.field_name + " of more than " +
                 std::to_string(most_field) + " bytes");
    else
        fail(&l->x, line, token_fault());
}

// ISequentialStream over the file's chunks, the document from r->at on.
HRESULT STDMETHODCALLTYPE stream_query(ISequentialStream *self, REFIID iid,
                                       void **out) {
    if (IsEqualIID(iid, iid_unknown) || IsEqualIID(iid, iid_sequential_stream)) {
        *out = self;
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

// The stream lives on read_xml's stack, longer than the parser that holds it.
ULONG STDMETHODCALLTYPE stream_add_ref(ISequentialStream *) { return 1; }
ULONG STDMETHODCALLTYPE stream_release(ISequentialStream *) { return 1; }

HRESULT STDMETHODCALLTYPE stream_read(ISequentialStream *self, void *out,
                                      ULONG want, ULONG *got) {
    lite_reader *l = reinterpret_cast<stream_object *>(self)->reader;
    chunk_reader *r = l->r;
    char *to = static_cast<char *>(out);
    size_t given = 0;
    HRESULT result = S_OK;
    while (given < want) {
        if (!l->owed.empty()) {
            const size_t n = std::min(l->owed.size(), want - given);
            memcpy(to + given, l->owed.data(), n);
            l->owed.erase(0, n);
            given += n;
            continue;
        }
        if (l->pending || l->x.failed) {
            if (given == 0) result = l->x.failed ? E_FAIL : E_PENDING;
            break;
        }
        if (r->at == r->size && !next_chunk(r)) {
            if (r->error) {
                fail(&l->x, 0, "the file could not be read");
                continue;
            }
            scan_end(l);
            if (l->pending) continue;
            l->ended = true;
            result = S_FALSE;
            break;
        }
        size_t written;
        r->at += scan_bytes(l, r->buffer.data() + r->at, r->size - r->at,
                            to + given, want - given, &written);
        given += written;
    }
    if (got) *got = static_cast<ULONG>(given);
    return result;
}

HRESULT STDMETHODCALLTYPE stream_write(ISequentialStream *, const void *,
                                       ULONG, ULONG *) {
    return STG_E_ACCESSDENIED;
}

ISequentialStreamVtbl stream_functions = {stream_query, stream_add_ref,
                                          stream_release, stream_read,
                                          stream_write};

// What one of XmlLite's codes says, in expat's words where they mean the
// same.
std::string lite_fault(HRESULT code) {
    const auto value = static_cast<unsigned long>(code);
    switch (value) {
    case WC_E_ELEMENTMATCH:
        return "not well-formed XML: mismatched tag";
    case WC_E_UNIQUEATTRIBUTE:
        return "not well-formed XML: duplicate attribute";
    case WC_E_UNDECLAREDENTITY:
        return "not well-formed XML: undefined entity";
    case WC_E_DTDPROHIBITED:
        return doctype_fault;
    case SC_E_MAXELEMENTDEPTH:
        return depth_fault();
    case MX_E_INPUTEND:
        return "not well-formed XML: unclosed token";
    case WC_E_SYNTAX:
    case WC_E_ROOTELEMENT:
        return "not well-formed XML: syntax error";
    case NC_E_UNDECLAREDPREFIX:
        return "not well-formed XML: a namespace prefix that is not declared";
    case NC_E_QNAMECHARACTER:
    case NC_E_QNAMECOLON:
    case NC_E_NAMECOLON:
    case NC_E_DECLAREDPREFIX:
    case NC_E_EMPTYURI:
    case NC_E_XMLPREFIXRESERVED:
    case NC_E_XMLNSPREFIXRESERVED:
    case NC_E_XMLURIRESERVED:
    case NC_E_XMLNSURIRESERVED:
        return "not well-formed XML: a name that breaks the rules of XML "
               "namespaces";
    }
    if ((value >= WC_E_WHITESPACE && value <= WC_E_NAME) ||
        (value >= MX_E_ENCODING && value <= MX_E_ENCODINGSIGNATURE) ||
        (value >= WC_E_PI && value <= WC_E_CDSECTEND) ||
        value == XML_E_INVALIDENCODING || value == XML_E_INVALID_DECIMAL ||
        value == XML_E_INVALID_HEXIDECIMAL || value == XML_E_INVALID_UNICODE)
        return bad_token;
    char text[64];
    snprintf(text, sizeof text, "not well-formed XML: XmlLite's error 0x%08lX",
             value);
    return text;
}

// XmlLite's UTF-16 as UTF-8 (the scanner lets only XML's characters
// through, so every one converts).
void to_utf8(const WCHAR *text, UINT size, std::string *out) {
    out->clear();
    if (size == 0) return;
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size),
                                      nullptr, 0, nullptr, nullptr);
    out->resize(static_cast<size_t>(n));
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), out->data(),
                        n, nullptr, nullptr);
}

using create_reader_function = HRESULT(WINAPI *)(REFIID, void **, IMalloc *);
using create_input_function = HRESULT(WINAPI *)(IUnknown *, IMalloc *, LPCWSTR,
                                                BOOL, LPCWSTR, IXmlReaderInput **);

// The reader of the stream, its input UTF-8 whatever the document says, no
// DTD processed, and elements nested one level deeper than most_depth at
// most (the records' own count stops them first): null where it cannot be
// made.
IXmlReader *make_reader(HMODULE dll, IUnknown *stream) {
    const auto create_reader = reinterpret_cast<create_reader_function>(
        reinterpret_cast<void (*)()>(GetProcAddress(dll, "CreateXmlReader")));
    const auto create_input = reinterpret_cast<create_input_function>(
        reinterpret_cast<void (*)()>(
            GetProcAddress(dll, "CreateXmlReaderInputWithEncodingName")));
    IXmlReader *reader = nullptr;
    if (!create_reader || !create_input ||
        FAILED(create_reader(iid_xml_reader, reinterpret_cast<void **>(&reader),
                             nullptr)))
        return nullptr;
    IXmlReaderInput *input = nullptr;
    if (FAILED(reader->lpVtbl->SetProperty(reader, XmlReaderProperty_DtdProcessing,
                                           DtdProcessing_Prohibit)) ||
        FAILED(reader->lpVtbl->SetProperty(reader, XmlReaderProperty_MaxElementDepth,
                                           most_depth + 1)) ||
        FAILED(create_input(stream, nullptr, L"utf-8", FALSE, nullptr, &input)) ||
        FAILED(reader->lpVtbl->SetInput(reader, input))) {
        if (input) input->lpVtbl->Release(input);
        reader->lpVtbl->Release(reader);
        return nullptr;
    }
    input->lpVtbl->Release(input); // the reader holds it
    return reader;
}

uint64_t lite_line(IXmlReader *reader, const lite_reader &l) {
    UINT line = 0;
    reader->lpVtbl->GetLineNumber(reader, &line);
    return l.x.lines_before + line;
}

// The node the reader is on: an element's start (with its attributes) or
// end, or text.
void take_node(IXmlReader *reader, XmlNodeType type, lite_reader *l,
               std::string *name, std::string *value) {
    xml_records *x = &l->x;
    const WCHAR *text;
    UINT size;
    if (type == XmlNodeType_Element) {
        const bool empty = reader->lpVtbl->IsEmptyElement(reader);
        reader->lpVtbl->GetQualifiedName(reader, &text, &size);
        to_utf8(text, size, name);
        if (xml_record *r =
                element_start(x, name->c_str(), lite_line(reader, *l))) {
            for (HRESULT h = reader->lpVtbl->MoveToFirstAttribute(reader);
                 h == S_OK && !x->failed;
                 h = reader->lpVtbl->MoveToNextAttribute(reader)) {
                reader->lpVtbl->GetQualifiedName(reader, &text, &size);
                to_utf8(text, size, name);
                const char *which;
                if (!field_of(r, name->c_str(), &which)) continue;
                reader->lpVtbl->GetValue(reader, &text, &size);
                to_utf8(text, size, value);
                record_attribute(x, r, name->c_str(), *value);
            }
            reader->lpVtbl->MoveToElement(reader);
        }
        if (empty) element_end(x);
    } else if (type == XmlNodeType_EndElement) {
        element_end(x);
    } else if (type == XmlNodeType_Text || type == XmlNodeType_CDATA ||
               type == XmlNodeType_Whitespace) {
        if (!x->field || x->depth != x->field_depth) return;
        reader->lpVtbl->GetValue(reader, &text, &size);
        to_utf8(text, size, value);
        element_text(x, *value, lite_line(reader, *l));
    }
}

} // namespace

bool read_xml(chunk_reader *r, name_table *names, names_fault *why) {
    uint64_t lines_before = line_at(*r, r->at) - 1;
    bool declared = false;
    // The XML declaration, where the first chunk holds it: its encoding
    // checked here, before the parser, which may refuse a name it does not
    // know in words of its own. The parser is then given one that names
    // none in its place, so that it reads UTF-8, as it is told to, whatever
    // the file's says (whose lines count as before the document).
    const std::string_view head(r->buffer.data() + r->at, r->size - r->at);
    if (head.starts_with("<?xml") && head.size() > 5 && is_space(head[5])) {
        const size_t end = head.find("?>");
        const std::string_view declaration =
            head.substr(5, end == std::string::npos ? 0 : end - 5);
        const std::string e = declared_encoding(declaration);
        if (!e.empty() && !is_utf8_name(e)) {
            *why = {lines_before + 1, encoding_fault(e)};
            return false;
        }
        if (declaration.find("version") != std::string::npos) {
            for (size_t i = 0; i < end; ++i)
                if (head[i] == '\n' || (head[i] == '\r' && head[i + 1] != '\n'))
                    ++lines_before;
            r->at += end + 2;
            declared = true;
        }
    }
    // From the system's folder only.
    WCHAR path[MAX_PATH];
    const UINT folder = GetSystemDirectoryW(path, MAX_PATH);
    const wchar_t file[] = L"\\xmllite.dll";
    HMODULE dll = nullptr;
    if (folder > 0 && folder + std::size(file) <= MAX_PATH) {
        memcpy(path + folder, file, sizeof file);
        dll = LoadLibraryW(path);
    }
    if (!dll) {
        *why = {0, "XmlLite (xmllite.dll), the system's XML reader, could not "
                   "be loaded"};
        return false;
    }
    lite_reader l{};
    l.x.names = names;
    l.x.lines_before = lines_before;
    l.r = r;
    l.scan.line = l.scan.token_line = 1;
    if (declared) l.owed = "<?xml version=\"1.0\"?>";
    stream_object stream{{&stream_functions}, &l};
    IXmlReader *reader = make_reader(dll, reinterpret_cast<IUnknown *>(&stream));
    if (!reader) {
        FreeLibrary(dll);
        *why = {0, "XmlLite (xmllite.dll) could not make an XML reader"};
        return false;
    }
    std::string name, value;
    // A node at the place and of the kind of the one before it is one that
    // XmlLite (wine's) gives again where its input stops: there the held
    // fault, or the end, has come.
    XmlNodeType last_type = XmlNodeType_None;
    UINT last_line = 0, last_column = 0;
    for (;;) {
        XmlNodeType type;
        const HRESULT h = reader->lpVtbl->Read(reader, &type);
        if (l.x.failed) break;
        if (h == S_OK) {
            UINT line = 0, column = 0;
            reader->lpVtbl->GetLineNumber(reader, &line);
            reader->lpVtbl->GetLinePosition(reader, &column);
            if (type == last_type && line == last_line && column == last_column) {
                if (l.pending) take_pending(&l);
                if (l.pending || l.ended) break;
                continue;
            }
            last_type = type;
            last_line = line;
            last_column = column;
            take_node(reader, type, &l, &name, &value);
            if (l.x.failed) break;
            continue;
        }
        // XmlLite's own fault where it comes before the held one. Where its
        // input stops inside a token, it may give any fault (wine's reader
        // does): one on the held fault's line or after is taken for that.
        const uint64_t line = lite_line(reader, l);
        if (l.pending && (h == E_PENDING || h == S_FALSE ||
                          (!l.pending_end &&
                           line >= l.x.lines_before + l.pending_line)))
            take_pending(&l);
        else if (h != S_FALSE)
            fail(&l.x, line, lite_fault(h));
        break;
    }
    reader->lpVtbl->Release(reader);
    FreeLibrary(dll);
    if (l.x.failed) *why = l.x.why;
    return !l.x.failed;
}

#elif defined(QUILLMERE_HAVE_EXPAT)

// --- expat ----------------------------------------------------------------

#include <expat.h>

namespace {

struct expat_reader {
    xml_records x;
    XML_Parser parser;
    bool event; // since the last chunk was given to the parser
};

uint64_t current_line(const expat_reader *e) {
    return e->x.lines_before +
           static_cast<uint64_t>(XML_GetCurrentLineNumber(e->parser));
}

void stop(expat_reader *e) {
    if (e->x.failed) XML_StopParser(e->parser, XML_FALSE);
}

void XMLCALL on_declaration(void *data, const XML_Char *, const XML_Char *encoding,
                            int) {
    auto *e = static_cast<expat_reader *>(data);
    e->event = true;
    if (encoding && !is_utf8_name(encoding)) {
        fail(&e->x, current_line(e), encoding_fault(encoding));
        stop(e);
    }
}

void XMLCALL on_doctype(void *data, const XML_Char *, const XML_Char *,
                        const XML_Char *, int) {
    auto *e = static_cast<expat_reader *>(data);
    fail(&e->x, current_line(e), doctype_fault);
    stop(e);
}

void XMLCALL on_entity(void *data, const XML_Char *, int, const XML_Char *,
                       int, const XML_Char *, const XML_Char *,
                       const XML_Char *, const XML_Char *) {
    auto *e = static_cast<expat_reader *>(data);
    fail(&e->x, current_line(e), "an entity declaration: entities are refused");
    stop(e);
}

void XMLCALL on_other(void *data, const XML_Char *, int) {
    static_cast<expat_reader *>(data)->event = true;
}

void XMLCALL on_start(void *data, const XML_Char *name,
                      const XML_Char **attributes) {
    auto *e = static_cast<expat_reader *>(data);
    e->event = true;
    if (xml_record *r = element_start(&e->x, name, current_line(e)))
        for (const XML_Char **a = attributes; *a && !e->x.failed; a += 2)
            record_attribute(&e->x, r, a[0], a[1]);
    stop(e);
}

void XMLCALL on_text(void *data, const XML_Char *text, int size) {
    auto *e = static_cast<expat_reader *>(data);
    e->event = true;
    element_text(&e->x, std::string_view(text, size_t(size)), current_line(e));
    stop(e);
}

void XMLCALL on_end(void *data, const XML_Char *) {
    auto *e = static_cast<expat_reader *>(data);
    e->event = true;
    element_end(&e->x);
    stop(e);
}

} // namespace

bool read_xml(chunk_reader *r, name_table *names, names_fault *why) {
    expat_reader e{};
    e.x.names = names;
    e.x.lines_before = line_at(*r, r->at) - 1;
    // UTF-8 whatever the document says (its declaration is checked).
    e.parser = XML_ParserCreate("UTF-8");
    if (!e.parser) {
        *why = {0, "out of memory for the XML parser"};
        return false;
    }
    XML_SetUserData(e.parser, &e);
    XML_SetElementHandler(e.parser, on_start, on_end);
    XML_SetCharacterDataHandler(e.parser, on_text);
    XML_SetXmlDeclHandler(e.parser, on_declaration);
    XML_SetStartDoctypeDeclHandler(e.parser, on_doctype);
    XML_SetEntityDeclHandler(e.parser, on_entity);
    XML_SetDefaultHandlerExpand(e.parser, on_other);
    XML_SetParamEntityParsing(e.parser, XML_PARAM_ENTITY_PARSING_NEVER);
    // Bytes given to the parser with no event: the token it holds.
    size_t quiet = 0;
    for (bool last = false; !last && !e.x.failed;) {
        const char *bytes = r->buffer.data() + r->at;
        const size_t size = r->size - r->at;
        r->at = r->size;
        e.event = false;
        XML_Status status =
            XML_Parse(e.parser, bytes, static_cast<int>(size), XML_FALSE);
        if (status == XML_STATUS_OK && !next_chunk(r)) {
            last = true;
            status = XML_Parse(e.parser, nullptr, 0, XML_TRUE);
        }
        if (status != XML_STATUS_OK)
            fail(&e.x, current_line(&e),
                 std::string("not well-formed XML: ") +
                     XML_ErrorString(XML_GetErrorCode(e.parser)));
        quiet = e.event ? 0 : quiet + size;
        if (quiet > most_token)
            fail(&e.x, current_line(&e),
                 "a tag, comment or text run of more than " +
                     std::to_string(most_token) + " bytes");
    }
    XML_ParserFree(e.parser);
    if (e.x.failed) *why = e.x.why;
    return !e.x.failed;
}

#else

// The browser's build: its page reads an XML info file itself (with
// DOMParser) and gives the unpacker the JSON of the same records, so that
// no XML reaches it.
bool read_xml(chunk_reader *, name_table *, names_fault *why) {
    *why = {0, "an XML info file is read by the page, which gives its "
               "records as JSON"};
    return false;
}

#endif

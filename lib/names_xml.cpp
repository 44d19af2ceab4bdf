// names_xml: SoundbanksInfo.xml (or a bank's own .xml), read with expat as
// it streams in, chunk by chunk. Its records are SoundBank and File
// elements, wherever they sit: each has an Id and a Language attribute and
// a ShortName child (the three taken as attributes or children alike).
// Everything else is read past.
//
// Nothing but the document is read: a DOCTYPE is a fault, so no DTD, no
// entity declaration and no external reference is ever followed; the
// input is UTF-8 whatever it declares. Memory stays bounded: at most
// most_depth elements open, no field kept past most_field bytes, and no
// token (which expat holds whole) past most_token.
#include "names.hpp"

#ifdef QUILLMERE_HAVE_EXPAT

#include <cstring>

#include <expat.h>

namespace {

struct xml_record {
    int depth; // of its element
    name_kind kind;
    uint64_t line;
    std::string id, name, language;
    bool has_id, has_name;
};

struct xml_reader {
    XML_Parser parser;
    name_table *names;
    std::vector<xml_record> open; // the records whose elements are open
    size_t records;               // of open, the ones in use
    int depth;                    // elements open
    // The field whose text is being read (null: none), of open[field_record]
    // (an index: open may grow meanwhile), from its element at field_depth.
    std::string xml_record::*field;
    size_t field_record;
    int field_depth;
    const char *field_name;
    bool event; // since the last chunk was given to the parser
    bool failed;
    names_fault why;
};

uint64_t current_line(const xml_reader *x) {
    return static_cast<uint64_t>(XML_GetCurrentLineNumber(x->parser));
}

void fail(xml_reader *x, uint64_t line, std::string text) {
    if (x->failed) return;
    x->failed = true;
    x->why = {line, std::move(text)};
    XML_StopParser(x->parser, XML_FALSE);
}

bool is_utf8_name(const char *encoding) {
    const std::string e = folded_name(encoding);
    return e == "utf-8" || e == "us-ascii";
}

void XMLCALL on_declaration(void *data, const XML_Char *, const XML_Char *encoding,
                            int) {
    auto *x = static_cast<xml_reader *>(data);
    x->event = true;
    if (encoding && !is_utf8_name(encoding))
        fail(x, current_line(x),
             std::string("declares the encoding '") + one_line(encoding) +
                 "': info files are read as UTF-8 only");
}

void XMLCALL on_doctype(void *data, const XML_Char *, const XML_Char *,
                        const XML_Char *, int) {
    auto *x = static_cast<xml_reader *>(data);
    fail(x, current_line(x),
         "a DOCTYPE: document type declarations are refused (no DTD or "
         "entity is read)");
}

void XMLCALL on_entity(void *data, const XML_Char *, int, const XML_Char *,
                       int, const XML_Char *, const XML_Char *,
                       const XML_Char *, const XML_Char *) {
    auto *x = static_cast<xml_reader *>(data);
    fail(x, current_line(x), "an entity declaration: entities are refused");
}

void XMLCALL on_other(void *data, const XML_Char *, int) {
    static_cast<xml_reader *>(data)->event = true;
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

void XMLCALL on_start(void *data, const XML_Char *name,
                      const XML_Char **attributes) {
    auto *x = static_cast<xml_reader *>(data);
    x->event = true;
    if (x->failed) return;
    if (++x->depth > most_depth) {
        fail(x, current_line(x),
             "elements nested deeper than " + std::to_string(most_depth));
        return;
    }
    const bool bank = strcmp(name, "SoundBank") == 0;
    if (bank || strcmp(name, "File") == 0) {
        if (x->records == x->open.size()) x->open.emplace_back();
        xml_record &r = x->open[x->records++];
        r.depth = x->depth;
        r.kind = bank ? name_bank : name_file;
        r.line = current_line(x);
        r.id.clear();
        r.name.clear();
        r.language.clear();
        r.has_id = r.has_name = false;
        for (const XML_Char **a = attributes; *a; a += 2) {
            const char *which;
            if (std::string xml_record::*f = field_of(&r, a[0], &which)) {
                if (strlen(a[1]) > most_field) {
                    fail(x, r.line, std::string("an attribute ") + which +
                                        " of more than " +
                                        std::to_string(most_field) + " bytes");
                    return;
                }
                r.*f = a[1];
            }
        }
        return;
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
}

void XMLCALL on_text(void *data, const XML_Char *text, int size) {
    auto *x = static_cast<xml_reader *>(data);
    x->event = true;
    if (x->failed || !x->field || x->depth != x->field_depth) return;
    std::string &field = x->open[x->field_record].*x->field;
    if (field.size() + size_t(size) > most_field) {
        fail(x, current_line(x),
             std::string("a ") + x->field_name + " of more than " +
                 std::to_string(most_field) + " bytes");
        return;
    }
    field.append(text, size_t(size));
}

void XMLCALL on_end(void *data, const XML_Char *) {
    auto *x = static_cast<xml_reader *>(data);
    x->event = true;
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

bool read_xml(chunk_reader *r, name_table *names, names_fault *why) {
    xml_reader x{};
    x.names = names;
    // UTF-8 whatever the document says (its declaration is checked).
    x.parser = XML_ParserCreate("UTF-8");
    if (!x.parser) {
        *why = {0, "out of memory for the XML parser"};
        return false;
    }
    XML_SetUserData(x.parser, &x);
    XML_SetElementHandler(x.parser, on_start, on_end);
    XML_SetCharacterDataHandler(x.parser, on_text);
    XML_SetXmlDeclHandler(x.parser, on_declaration);
    XML_SetStartDoctypeDeclHandler(x.parser, on_doctype);
    XML_SetEntityDeclHandler(x.parser, on_entity);
    XML_SetDefaultHandlerExpand(x.parser, on_other);
    XML_SetParamEntityParsing(x.parser, XML_PARAM_ENTITY_PARSING_NEVER);
    // Bytes given to the parser with no event: the token it holds.
    size_t quiet = 0;
    for (bool last = false; !last && !x.failed;) {
        const char *bytes = r->buffer.data() + r->at;
        const size_t size = r->size - r->at;
        r->at = r->size;
        x.event = false;
        XML_Status status =
            XML_Parse(x.parser, bytes, static_cast<int>(size), XML_FALSE);
        if (status == XML_STATUS_OK && !next_chunk(r)) {
            last = true;
            status = XML_Parse(x.parser, nullptr, 0, XML_TRUE);
        }
        if (status != XML_STATUS_OK && !x.failed) {
            x.failed = true;
            x.why = {current_line(&x),
                     std::string("not well-formed XML: ") +
                         XML_ErrorString(XML_GetErrorCode(x.parser))};
        }
        quiet = x.event ? 0 : quiet + size;
        if (!x.failed && quiet > most_token) {
            x.failed = true;
            x.why = {current_line(&x),
                     "a tag, comment or text run of more than " +
                         std::to_string(most_token) + " bytes"};
        }
    }
    XML_ParserFree(x.parser);
    if (x.failed) *why = x.why;
    return !x.failed;
}

#else

bool read_xml(chunk_reader *, name_table *, names_fault *why) {
    *why = {0, "this build reads no XML info files; use SoundbanksInfo.json"};
    return false;
}

#endif

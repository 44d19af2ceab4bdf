// names_json: SoundbanksInfo.json (or a bank's own .json), read with
// nlohmann/json's SAX parser as it streams in, chunk by chunk, nothing of
// it kept but the records' fields. A record is an object with an Id and a
// ShortName (and a Language), wherever it sits: a bank when it is an
// element of an array under the key SoundBanks, else a medium, streamed
// file or external. Ids are strings of digits, or numbers.
//
// Memory stays bounded: at most most_depth arrays and objects open, and no
// token (which the parser holds whole) past most_token bytes.
#include "names.hpp"

#ifdef QUILLMERE_HAVE_JSON

#include <iterator>

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#endif
#include <nlohmann/json.hpp>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace {

// The reader's bytes as the parser takes them: an input iterator over the
// chunks. The parser holds one token at a time; a stretch of more than
// most_token bytes between two of its events ends the input early, with
// too_long set.
struct json_input {
    chunk_reader *r;
    uint64_t last_event; // file offset of the parser's last event
    bool too_long;
};

uint64_t position(const json_input &in) { return in.r->offset + in.r->at; }

void next_byte(json_input *in) {
    chunk_reader *r = in->r;
    if (++r->at < r->size) return;
    if (position(*in) - in->last_event > most_token) {
        in->too_long = true;
        r->at = r->size;
        r->ended = true;
        return;
    }
    next_chunk(r);
}

struct json_iterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char *;
    using reference = const char &;

    json_input *in; // null: the end

    reference operator*() const { return in->r->buffer[in->r->at]; }
    json_iterator &operator++() {
        next_byte(in);
        return *this;
    }
    json_iterator operator++(int) {
        json_iterator before = *this;
        next_byte(in);
        return before;
    }
    bool at_end() const { return !in || in->r->at >= in->r->size; }
    bool operator==(const json_iterator &other) const {
        return at_end() == other.at_end();
    }
    bool operator!=(const json_iterator &other) const {
        return !(*this == other);
    }
};

using json = nlohmann::json;

enum json_key : uint8_t { key_other, key_id, key_name, key_language, key_banks };

struct json_frame {
    bool array;
    bool banks;  // an array under the key SoundBanks
    json_key key; // an object's: the key whose value comes next
    bool has_id, has_name, id_bad;
    std::string id, name, language;
};

// The handler that nlohmann/json's SAX parser calls, event by event (its
// interface is these member functions).
struct json_records {
    json_input *in;
    name_table *names;
    std::vector<json_frame> frames; // reused: the open ones are [0, depth)
    size_t depth;
    bool failed;
    names_fault why;

    bool fail(std::string text) {
        if (!failed) {
            failed = true;
            // The line of the last byte read.
            chunk_reader &r = *in->r;
            why = {line_at(r, r.at ? r.at - 1 : 0), std::move(text)};
        }
        return false;
    }
    void event() { in->last_event = position(*in); }
    json_frame *top() { return depth ? &frames[depth - 1] : nullptr; }
    // A value of an object's key that is no string.
    bool other_value(bool number_id, std::string digits = {}) {
        event();
        json_frame *f = top();
        if (f && !f->array) {
            if (f->key == key_id) {
                f->has_id = true;
                f->id_bad = !number_id;
                f->id = std::move(digits);
            }
            f->key = key_other;
        }
        return true;
    }
    bool open(bool array) {
        event();
        if (depth == size_t(most_depth))
            return fail("arrays and objects nested deeper than " +
                        std::to_string(most_depth));
        json_frame *parent = top();
        const bool banks = array && parent && !parent->array &&
                           parent->key == key_banks;
        if (parent && !parent->array) {
            if (parent->key == key_id) parent->has_id = parent->id_bad = true;
            parent->key = key_other;
        }
        if (depth == frames.size()) frames.emplace_back();
        json_frame &f = frames[depth++];
        f.array = array;
        f.banks = banks;
        f.key = key_other;
        f.has_id = f.has_name = f.id_bad = false;
        f.id.clear();
        f.name.clear();
        f.language.clear();
        return true;
    }

    bool null() { return other_value(false); }
    bool boolean(bool) { return other_value(false); }
    bool number_integer(json::number_integer_t) { return other_value(false); }
    bool number_unsigned(json::number_unsigned_t n) {
        return other_value(true, std::to_string(n));
    }
    bool number_float(json::number_float_t, const json::string_t &) {
        return other_value(false);
    }
    bool binary(json::binary_t &) { return other_value(false); }
    bool string(json::string_t &value) {
        event();
        json_frame *f = top();
        if (f && !f->array) {
            switch (f->key) {
            case key_id:
                f->has_id = true;
                f->id_bad = false;
                f->id.swap(value);
                break;
            case key_name:
                f->has_name = true;
                f->name.swap(value);
                break;
            case key_language: f->language.swap(value); break;
            default: break;
            }
            f->key = key_other;
        }
        return true;
    }
    bool start_object(std::size_t) { return open(false); }
    bool start_array(std::size_t) { return open(true); }
    bool key(json::string_t &k) {
        event();
        json_frame *f = top();
        f->key = k == "Id"           ? key_id
                 : k == "ShortName"  ? key_name
                 : k == "Language"   ? key_language
                 : k == "SoundBanks" ? key_banks
                                     : key_other;
        return true;
    }
    bool end_object() {
        event();
        json_frame &f = frames[--depth];
        if (!f.has_id || !f.has_name) return true;
        const json_frame *parent = top();
        const name_kind kind =
            parent && parent->array && parent->banks ? name_bank : name_file;
        if (f.id_bad)
            return fail(std::string("the Id of a ") +
                        (kind == name_bank ? "bank" : "medium") +
                        " is neither a string of decimal digits nor a whole "
                        "number");
        const std::string bad =
            add_record(names, kind, f.id, f.name, f.language);
        return bad.empty() ? true : fail(bad);
    }
    bool end_array() {
        event();
        --depth;
        return true;
    }
    bool parse_error(std::size_t, const std::string &last_token,
                     const nlohmann::detail::exception &error) {
        if (in->too_long)
            return fail("a value, or a run of space, of more than " +
                        std::to_string(most_token) + " bytes");
        // The parser's text, without its prefix and the token it quotes.
        std::string text = error.what();
        const size_t colon = text.find(": ", text.find("parse error"));
        if (colon != std::string::npos) text.erase(0, colon + 2);
        const std::string quoted = "; last read: '" + last_token + "'";
        const size_t at = text.find(quoted);
        if (at != std::string::npos) text.erase(at, quoted.size());
        return fail("not well-formed JSON: " + one_line(text));
    }
};

} // namespace

bool read_json(chunk_reader *r, name_table *names, names_fault *why) {
    json_input in{r, r->offset + r->at, false};
    json_records records{&in, names, {}, 0, false, {}};
    records.frames.reserve(64);
    // (The parser's own reading of the input throws nothing; its faults
    // come to parse_error.)
    json::sax_parse(json_iterator{&in}, json_iterator{nullptr}, &records,
                    json::input_format_t::json, true);
    // (A document followed by a long run of space ends the input early,
    // before what may follow it.)
    if (in.too_long && !records.failed)
        records.fail("a value, or a run of space, of more than " +
                     std::to_string(most_token) + " bytes");
    if (records.failed) *why = records.why;
    return !records.failed;
}

#else

bool read_json(chunk_reader *, name_table *, names_fault *why) {
    *why = {0, "this build reads no JSON info files"};
    return false;
}

#endif

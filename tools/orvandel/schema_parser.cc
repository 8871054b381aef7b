// Recursive-descent parser of the schema language. Keywords are case-insensitive words; names
// keep their spelling (the layout step upper-cases them for the dictionary).
#include "orvandel/schema_parser.h"

#include <cctype>

#include "orvandel/text.h"

namespace orvandel_tool {

namespace {

// End is returned again on each call once the text is used up. Bad marks a lexical error, and the
// token's text then holds the message instead of source characters.
enum class Tok { Ident, Int, String, Punct, End, Bad };

// For a String, text holds the content with quotes removed and escapes resolved. value is filled
// in only while digits are being read, so it has meaning for Int alone.
struct Token {
    Tok kind = Tok::End;
    std::string text;
    long long value = 0;
    SourcePos pos;
};

// Largest integer literal accepted; every use has a smaller limit of its own.
constexpr long long kMaxLiteral = 1000000000;

// Turns the text into tokens on demand, one per call to next(). It keeps a reference to the text,
// so the string must outlive the lexer.
class Lexer {
  public:
    explicit Lexer(const std::string& text) : s_(text) {}

    // Spaces and comments are skipped before the position is taken, so a token is reported at its
    // own first character. The first character then decides the kind.
    Token next() {
        skip_space();
        Token t;
        t.pos = {line_, col_};
        if (i_ >= s_.size()) {
            t.kind = Tok::End;
            return t;
        }
        char c = s_[i_];
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            t.kind = Tok::Ident;
            while (i_ < s_.size() &&
                   (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_'))
                t.text.push_back(take());
            return t;
        }
        if (std::isdigit(static_cast<unsigned char>(c))) {
            t.kind = Tok::Int;
            // Letters are swallowed together with the digits so that "12ab" becomes one invalid
            // number rather than the number 12 followed by the name ab.
            while (i_ < s_.size() && std::isalnum(static_cast<unsigned char>(s_[i_])))
                t.text.push_back(take());
            for (char d : t.text) {
                if (!std::isdigit(static_cast<unsigned char>(d))) {
                    t.kind = Tok::Bad;
                    // Overwriting the text that the loop is walking over works only because the
                    // function returns at once.
                    t.text = "invalid number '" + t.text + "'";
                    return t;
                }
                t.value = t.value * 10 + (d - '0');
                // Testing after each digit keeps value from overflowing: it is at most 1000000000
                // before the next multiplication, which long long holds easily. For 4294967296 the
                // test trips on the tenth digit.
                if (t.value > kMaxLiteral) {
                    t.kind = Tok::Bad;
                    t.text = "number too large";
                    return t;
                }
            }
            return t;
        }
        if (c == '"') {
            take();
            t.kind = Tok::String;
            for (;;) {
                // A string must close on the line it starts on. A raw newline is left unread and
                // ends the token as an error, just as the end of the text does.
                if (i_ >= s_.size() || s_[i_] == '\n') {
                    t.kind = Tok::Bad;
                    t.text = "unterminated string";
                    return t;
                }
                char d = take();
                if (d == '"') break;
                if (d == '\\') {
                    // The backslash is already consumed here, so the character under test is the
                    // one after it. A backslash that ends the text fails as well.
                    if (i_ >= s_.size() || (s_[i_] != '"' && s_[i_] != '\\')) {
                        t.kind = Tok::Bad;
                        t.text = "unknown escape in string (only \\\" and \\\\ are allowed)";
                        return t;
                    }
                    // Replaces the backslash with the escaped character. The closing-quote test
                    // has already been passed, so an escaped quote becomes content instead of
                    // ending the string.
                    d = take();
                }
                if (d == '\0') {
                    t.kind = Tok::Bad;
                    t.text = "NUL character in string";
                    return t;
                }
                t.text.push_back(d);
            }
            return t;
        }
        if (std::string_view("{}[]();,.").find(c) != std::string_view::npos) {
            t.kind = Tok::Punct;
            t.text.push_back(take());
            return t;
        }
        // The offending character is not consumed, so another call would return the same error.
        // That cannot loop, because Parser::advance throws on the first Bad token.
        t.kind = Tok::Bad;
        // Bytes outside printable ASCII are shown by number, to keep raw control or partial
        // multibyte characters out of the message. The first byte of a UTF-8 "é", for instance, is
        // reported as code 195.
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            t.text =
                "unexpected character (code " + std::to_string(static_cast<unsigned char>(c)) + ")";
        else
            t.text = std::string("unexpected character '") + c + "'";
        return t;
    }

  private:
    // Every consumed character goes through here, which is what keeps line_ and col_ right.
    // Callers must have checked that i_ is inside the text. Columns count bytes, so a tab adds one
    // and a two-byte UTF-8 character adds two.
    char take() {
        char c = s_[i_++];
        if (c == '\n') {
            ++line_;
            col_ = 1;
        } else {
            ++col_;
        }
        return c;
    }

    // Loops because blanks and comments may alternate in any number. A lone '/' matches no branch
    // and is left for next() to reject.
    void skip_space() {
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
                take();
            } else if (c == '#' || (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '/')) {
                while (i_ < s_.size() && s_[i_] != '\n') take();
            } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '*') {
                take();
                take();
                while (i_ < s_.size() &&
                       !(s_[i_] == '*' && i_ + 1 < s_.size() && s_[i_ + 1] == '/'))
                    take();
                if (i_ < s_.size()) {
                    take();
                    take();
                }
            } else {
                break;
            }
        }
    }

    const std::string& s_;
    size_t i_ = 0;
    int line_ = 1;
    int col_ = 1;
};

// Carries no data, since fail() has stored the diagnostic before throwing. It only unwinds the
// nested parse methods back to Parser::run.
class ParseError {};

// One method per grammar construct, each deciding by a single token of lookahead in tok_. The
// first error ends the parse, so a run adds at most one diagnostic.
class Parser {
  public:
    Parser(const std::string& text, std::vector<Diagnostic>& diags) : lex_(text), diags_(diags) {}

    bool run(SchemaAst& ast) {
        try {
            // Loads the first lookahead token, which every other method relies on. It sits inside
            // the try because that token may already be a lexical error.
            advance();
            while (tok_.kind != Tok::End) statement(ast);
            if (!ast.has_database) {
                diags_.push_back({{1, 1}, "the schema has no 'database' statement", false});
                return false;
            }
            return true;
        } catch (const ParseError&) {
            return false;
        }
    }

  private:
    [[noreturn]] void fail(const SourcePos& pos, const std::string& message) {
        diags_.push_back({pos, message, false});
        throw ParseError{};
    }

    // The only place where tok_ changes. Lexical errors become parse errors here, so no grammar
    // method ever sees a Bad token.
    void advance() {
        tok_ = lex_.next();
        if (tok_.kind == Tok::Bad) fail(tok_.pos, tok_.text);
    }

    std::string describe(const Token& t) const {
        switch (t.kind) {
            case Tok::End:
                return "end of file";
            case Tok::String:
                return "string \"" + t.text + "\"";
            case Tok::Int:
                return "number " + t.text;
            default:
                return "'" + t.text + "'";
        }
    }

    // Keywords are not reserved: a word counts as one only where the grammar asks for it. A field
    // declared as "int key;" is therefore accepted, and a quoted "record" never matches.
    bool is_word(const char* w) const {
        return tok_.kind == Tok::Ident && equal_ignoring_case(tok_.text, w);
    }
    bool is_punct(char c) const { return tok_.kind == Tok::Punct && tok_.text[0] == c; }

    // Consumes the token only on a match. On false nothing has moved, so callers can try
    // alternatives in turn or report the token that did not fit.
    bool accept_word(const char* w) {
        if (!is_word(w)) return false;
        advance();
        return true;
    }
    bool accept_punct(char c) {
        if (!is_punct(c)) return false;
        advance();
        return true;
    }
    void expect_word(const char* w) {
        if (!accept_word(w))
            fail(tok_.pos, std::string("expected '") + w + "', found " + describe(tok_));
    }
    void expect_punct(char c) {
        if (!accept_punct(c))
            fail(tok_.pos, std::string("expected '") + c + "', found " + describe(tok_));
    }
    // Takes any identifier, keywords included. The text and position are copied before advance()
    // replaces the token.
    Named expect_name(const char* what) {
        if (tok_.kind != Tok::Ident)
            fail(tok_.pos, std::string("expected ") + what + ", found " + describe(tok_));
        Named n{tok_.text, tok_.pos};
        advance();
        return n;
    }
    int expect_int(const char* what) {
        if (tok_.kind != Tok::Int)
            fail(tok_.pos, std::string("expected ") + what + ", found " + describe(tok_));
        // The narrowing loses nothing, because the lexer rejects literals above 1000000000, which
        // fits a 32-bit int.
        int v = static_cast<int>(tok_.value);
        advance();
        return v;
    }

    // Picks the construct from its first word without consuming it. The chosen method does that
    // itself, as file() needs to see which of its three opening words was used.
    void statement(SchemaAst& ast) {
        if (is_word("database")) return database(ast);
        if (is_word("data") || is_word("key") || is_word("static")) return file(ast);
        if (is_word("record")) return record(ast);
        if (is_word("set")) return set(ast);
        fail(tok_.pos, "expected 'database', 'data file', 'key file', 'record' or 'set', found " +
                           describe(tok_));
    }

    void database(SchemaAst& ast) {
        // Remembered so that a repeated statement is reported at its keyword, not at the name that
        // follows.
        SourcePos at = tok_.pos;
        advance();
        if (ast.has_database) fail(at, "the database is already named");
        ast.database = expect_name("a database name");
        ast.has_database = true;
        if (is_word("page")) {
            ast.page_pos = tok_.pos;
            advance();
            expect_word("size");
            // Moves the position on from the word "page" to the number, the place a complaint
            // about the value should point to. The range is not tested here, so "page size 5"
            // still parses.
            ast.page_pos = tok_.pos;
            ast.page_size = expect_int("a page size");
        }
        expect_punct(';');
    }

    // In a key file, records and fields grow in step, entry i of both forming one "record.field"
    // pair. In a data file fields stays empty. The list itself is optional, so a file naming no
    // contents parses too.
    void file(SchemaAst& ast) {
        FileAst f;
        f.is_static = accept_word("static");
        if (accept_word("key")) {
            f.key_file = true;
        } else if (!accept_word("data")) {
            fail(tok_.pos, "expected 'data' or 'key', found " + describe(tok_));
        }
        expect_word("file");
        if (tok_.kind != Tok::String)
            fail(tok_.pos, "expected a file name in double quotes, found " + describe(tok_));
        f.name = {tok_.text, tok_.pos};
        advance();
        if (accept_word("contains") || accept_word("holds")) {
            do {
                Named rec = expect_name(f.key_file ? "record.field" : "a record name");
                if (f.key_file) {
                    expect_punct('.');
                    Named fld = expect_name("a key field name");
                    f.records.push_back(rec);
                    f.fields.push_back(fld);
                } else {
                    f.records.push_back(rec);
                }
            } while (accept_punct(','));
        }
        expect_punct(';');
        ast.files.push_back(std::move(f));
    }

    // Returns false with nothing consumed when the word is no type, leaving the choice of message
    // to field(). A struct yields only BaseType::Group; its braces are read by the caller.
    bool type_word(BaseType& type, bool& is_unsigned) {
        is_unsigned = false;
        // Kept so that a bad combination such as "unsigned char" is reported at the word
        // "unsigned".
        SourcePos at = tok_.pos;
        if (accept_word("unsigned")) {
            is_unsigned = true;
            if (accept_word("short"))
                type = BaseType::Short;
            else if (accept_word("int"))
                type = BaseType::Int;
            else if (accept_word("long"))
                type = BaseType::Long;
            else
                fail(at, "'unsigned' applies to short, int and long only");
            return true;
        }
        static const struct {
            const char* word;
            BaseType type;
        } kTypes[] = {{"char", BaseType::Char},      {"short", BaseType::Short},
                      {"int", BaseType::Int},        {"long", BaseType::Long},
                      {"float", BaseType::Float},    {"double", BaseType::Double},
                      {"db_addr", BaseType::DbAddr}, {"struct", BaseType::Group}};
        for (const auto& t : kTypes)
            if (accept_word(t.word)) {
                type = t.type;
                return true;
            }
        return false;
    }

    // Reads zero or more bracketed sizes; a plain field leaves dims empty. For "[2][3][4][5]" the
    // fourth size is read and then refused, with the error at its opening bracket.
    void dims(FieldAst& f) {
        while (is_punct('[')) {
            SourcePos at = tok_.pos;
            advance();
            int n = expect_int("an array dimension");
            if (n < 1) fail(at, "an array dimension must be at least 1");
            if (f.dims.size() == static_cast<size_t>(3))
                fail(at, "a field has at most three dimensions");
            f.dims.push_back(n);
            expect_punct(']');
        }
    }

    // Prefixes come in a fixed order: optional, unique, compound, key. A compound key returns
    // early, having parts but no type. Other fields go on to type, name and dimensions. Inside a
    // struct the prefixes are not looked for at all.
    FieldAst field(bool in_group) {
        FieldAst f;
        SourcePos start = tok_.pos;
        if (!in_group) {
            if (is_word("optional")) {
                f.optional_pos = tok_.pos;
                advance();
                f.optional = true;
                if (accept_punct('(')) {
                    SourcePos at = tok_.pos;
                    f.optional_number = expect_int("an optional key number");
                    if (f.optional_number < 1)
                        fail(at, "an optional key number must lie between 1 and 63");
                    expect_punct(')');
                }
            }
            if (accept_word("unique")) f.unique = true;
            if (accept_word("compound")) {
                if (accept_word("unique")) f.unique = true;  // "compound unique key" reads as well
                expect_word("key");
                f.key = true;
                f.type = BaseType::Compound;
                f.name = expect_name("a compound key name");
                expect_punct('(');
                do {
                    KeyPartAst p;
                    p.field = expect_name("a field name");
                    // With no direction word, the part keeps the default set in KeyPartAst.
                    if (accept_word("descending") || accept_word("desc"))
                        p.descending = true;
                    else if (accept_word("ascending") || accept_word("asc"))
                        p.descending = false;
                    f.parts.push_back(p);
                } while (accept_punct(','));
                expect_punct(')');
                expect_punct(';');
                return f;
            }
            if (accept_word("key"))
                f.key = true;
            else if (f.unique || f.optional)
                fail(tok_.pos, "expected 'key' or 'compound key', found " + describe(tok_));
        }
        if (!type_word(f.type, f.is_unsigned)) {
            // Inside a struct the key prefixes were never consumed, so they turn up here where a
            // type should be. They get their own message instead of being called unknown types.
            if (is_word("key") || is_word("unique") || is_word("optional") || is_word("compound"))
                fail(tok_.pos, "a member of a struct cannot be a key");
            if (tok_.kind == Tok::Ident) fail(tok_.pos, "unknown type '" + tok_.text + "'");
            fail(tok_.pos, "expected a type, found " + describe(tok_));
        }
        if (f.type == BaseType::Group) {
            // Stops the recursion at one level. The test comes before the brace is read, and the
            // error points at the inner "struct".
            if (in_group) fail(start, "a struct cannot be nested in another struct");
            expect_punct('{');
            while (!accept_punct('}')) {
                if (tok_.kind == Tok::End)
                    fail(tok_.pos, "expected '}' to end the struct, found end of file");
                f.members.push_back(field(true));
            }
        }
        // For a struct the name follows the closing brace, and dimensions may follow it, so
        // "struct { int a; } b[3];" declares an array of groups.
        f.name = expect_name("a field name");
        dims(f);
        expect_punct(';');
        return f;
    }

    void record(SchemaAst& ast) {
        advance();
        RecordAst r;
        r.name = expect_name("a record name");
        if (accept_word("timestamped")) r.timestamped = true;
        expect_punct('{');
        while (!accept_punct('}')) {
            if (tok_.kind == Tok::End)
                fail(tok_.pos, "expected '}' to end record " + r.name.name + ", found end of file");
            r.fields.push_back(field(false));
        }
        // The semicolon after the brace is optional. Only one is taken; a second would reach
        // statement() and be an error.
        accept_punct(';');
        // Appended only when complete, so a record that fails halfway never enters the tree. Files
        // and sets are handled the same way.
        ast.records.push_back(std::move(r));
    }

    // Clauses may come in any order. Owner, order and placement are allowed once each, while
    // member may repeat. Leaving a clause out is not an error at this stage.
    void set(SchemaAst& ast) {
        advance();
        SetAst s;
        s.name = expect_name("a set name");
        if (accept_word("timestamped")) s.timestamped = true;
        expect_punct('{');
        while (!accept_punct('}')) {
            if (tok_.kind == Tok::End)
                fail(tok_.pos, "expected '}' to end set " + s.name.name + ", found end of file");
            SourcePos at = tok_.pos;
            if (accept_word("owner")) {
                if (s.has_owner) fail(at, "set " + s.name.name + " already has an owner");
                // "system" gets no special treatment here and is stored like any other owner name.
                s.owner = expect_name("an owner record name or 'system'");
                s.has_owner = true;
                expect_punct(';');
            } else if (accept_word("order")) {
                // A zero order code means that no order clause has been read yet. It also tells,
                // after the search below, that no word matched.
                if (s.order != 0) fail(at, "set " + s.name.name + " already has an order");
                s.order_pos = tok_.pos;
                static const struct {
                    const char* word;
                    char code;
                } kOrders[] = {{"first", 'f'},     {"last", 'l'}, {"next", 'n'},
                               {"ascending", 'a'}, {"asc", 'a'},  {"descending", 'd'},
                               {"desc", 'd'}};
                // Whole words are compared, so "asc" cannot match the start of "ascending". Long
                // and short forms give the same code, 'a' or 'd'.
                for (const auto& o : kOrders)
                    if (accept_word(o.word)) {
                        s.order = o.code;
                        break;
                    }
                if (s.order == 0)
                    fail(tok_.pos, "expected first, last, next, ascending or descending, found " +
                                       describe(tok_));
                expect_punct(';');
            } else if (accept_word("placement")) {
                if (s.placed) fail(at, "set " + s.name.name + " already has a placement");
                s.placement_pos = at;
                if (!accept_word("near"))
                    fail(tok_.pos,
                         "expected 'near owner' after 'placement', found " + describe(tok_));
                if (!accept_word("owner"))
                    fail(tok_.pos,
                         "expected 'owner' after 'placement near', found " + describe(tok_));
                s.placed = true;
                expect_punct(';');
            } else if (accept_word("member")) {
                MemberAst m;
                m.record = expect_name("a member record name");
                if (accept_word("by")) {
                    m.has_by = true;
                    do m.sort_fields.push_back(expect_name("a sort field name"));
                    while (accept_punct(','));
                }
                expect_punct(';');
                s.members.push_back(std::move(m));
            } else {
                fail(at,
                     "expected 'owner', 'member', 'order' or 'placement', found " + describe(tok_));
            }
        }
        accept_punct(';');
        ast.sets.push_back(std::move(s));
    }

    // Built from the caller's text, which it refers to without copying.
    Lexer lex_;
    std::vector<Diagnostic>& diags_;
    // The next token not yet consumed, never one already used up.
    Token tok_;
};

}  // namespace

// Clears ast but only appends to diags, so earlier diagnostics survive. After a false return, ast
// may still hold the statements completed before the error. Names are not matched against each
// other here: a set may mention a record that is declared nowhere.
bool parse_schema(const std::string& text, SchemaAst& ast, std::vector<Diagnostic>& diags) {
    ast = SchemaAst{};
    Parser p(text, diags);
    return p.run(ast);
}

}  // namespace orvandel_tool

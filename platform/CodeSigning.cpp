/*
 * Turns code-requirement text into a list of clauses in two passes. A lexer first splits the whole
 * text into words, quoted texts, bracket contents and "=" signs, each with its offset, and ends
 * the list with an End token. A parser then walks that list with one index, reading clauses
 * separated by "and". Either pass stops at the first problem and reports errSecCSReqInvalid with
 * the reason. designatedRequirementText writes text in this same grammar, and its quoting matches
 * the lexer's escapes, so the compiler reads the text back as it was written.
 */
#include "platform/CodeSigning.h"

#include <cctype>

namespace nuv {
namespace {

// '(', ')' and '!' end a word but form no token, so next() rejects them. A dot is part of a word,
// which lets a bare word such as com.example be read whole.
bool isWordChar(char c) {
    return !std::isspace(static_cast<unsigned char>(c)) && c != '[' && c != ']' && c != '=' &&
           c != '"' && c != '(' && c != ')' && c != '!';
}

struct Token {
    enum class Kind { Word, Quoted, Bracket, Equals, End } kind;
    std::string text;
    std::size_t offset;
};

class Lexer {
public:
    explicit Lexer(std::string_view text) : text_(text) {}

    // The offset is taken after leading whitespace is skipped, so for quoted text and brackets it
    // is the position of the opening character.
    bool next(Token& token, std::string& problem) {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        token = {Token::Kind::End, {}, pos_};
        if (pos_ >= text_.size()) return true;
        const char c = text_[pos_];
        if (c == '=') {
            ++pos_;
            token.kind = Token::Kind::Equals;
            return true;
        }
        if (c == '"') {
            ++pos_;
            std::string value;
            while (pos_ < text_.size() && text_[pos_] != '"') {
                // A backslash makes the next character literal, so "a\"b" gives a"b. The closing
                // quote itself is not kept.
                if (text_[pos_] == '\\' && pos_ + 1 < text_.size()) ++pos_;
                value += text_[pos_++];
            }
            if (pos_ >= text_.size()) {
                problem = "unterminated quoted text";
                return false;
            }
            ++pos_;
            token = {Token::Kind::Quoted, std::move(value), token.offset};
            return true;
        }
        if (c == '[') {
            // The bracket's contents are taken raw up to the first ']', with no escapes and no
            // nesting: "[subject.OU]" gives "subject.OU".
            const auto close = text_.find(']', pos_);
            if (close == std::string_view::npos) {
                problem = "unterminated \"[\"";
                return false;
            }
            token = {Token::Kind::Bracket, std::string(text_.substr(pos_ + 1, close - pos_ - 1)),
                     token.offset};
            pos_ = close + 1;
            return true;
        }
        if (!isWordChar(c)) {
            problem = std::string("unexpected \"") + c + "\"";
            return false;
        }
        const auto start = pos_;
        while (pos_ < text_.size() && isWordChar(text_[pos_])) ++pos_;
        token = {Token::Kind::Word, std::string(text_.substr(start, pos_ - start)), start};
        return true;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// Accepts digits separated by single dots, with at least one dot. "1.2.840" passes, while "1",
// ".1", "1." and "1..2" fail.
bool isOid(std::string_view text) {
    if (text.empty() || text.front() == '.' || text.back() == '.') return false;
    bool lastDot = false;
    for (const char c : text) {
        if (c == '.') {
            if (lastDot) return false;
            lastDot = true;
        } else if (c >= '0' && c <= '9') {
            lastDot = false;
        } else {
            return false;
        }
    }
    return text.find('.') != std::string_view::npos;
}

bool isAttributeName(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

// Accepts "leaf" (0), "root" (-1), or one to three digits. "007" gives 7, and "1000" is rejected,
// so a number lies from 0 to 999.
bool parseSlot(const std::string& word, int& slot) {
    if (word == "leaf") return (slot = 0), true;
    if (word == "root") return (slot = -1), true;
    if (word.empty() || word.size() > 3) return false;
    slot = 0;
    for (const char c : word) {
        if (c < '0' || c > '9') return false;
        slot = slot * 10 + (c - '0');
    }
    return true;
}

}  // namespace

Error codeSigningError(CodeSigningStatus status, std::string reason) {
    return Error(kOSStatusErrorDomain, status, std::move(reason));
}

std::optional<CodeRequirement> compileCodeRequirement(std::string_view text, Error* error) {
    Lexer lexer(text);
    std::vector<Token> tokens;
    std::string problem;
    // All tokens are read before parsing, and the list always ends with End. The parser only steps
    // past a token it has found to be a word, quoted text, bracket or "=", so tokens[i] never runs
    // past End.
    for (;;) {
        Token token;
        if (!lexer.next(token, problem)) {
            Error::report(error, codeSigningError(errSecCSReqInvalid, "requirement syntax error: " + problem));
            return std::nullopt;
        }
        tokens.push_back(token);
        if (token.kind == Token::Kind::End) break;
    }

    CodeRequirement requirement{std::string(text), {}};
    std::size_t i = 0;
    // The offset reported is that of the token the parser stopped at.
    auto fail = [&](const std::string& why) {
        Error::report(error, codeSigningError(errSecCSReqInvalid,
                                              "requirement syntax error at offset " +
                                                  std::to_string(tokens[i].offset) + ": " + why));
        return std::nullopt;
    };
    auto isWord = [&](const char* word) {
        return tokens[i].kind == Token::Kind::Word && tokens[i].text == word;
    };
    // Takes a word or quoted text and moves past it. An empty value such as "" counts as missing.
    auto value = [&](std::string& out) {
        if (tokens[i].kind != Token::Kind::Word && tokens[i].kind != Token::Kind::Quoted) return false;
        out = tokens[i++].text;
        return !out.empty();
    };

    // For example, `identifier "a.b" and anchor apple generic` gives an Identifier clause with the
    // value a.b, followed by an Anchor clause.
    for (;;) {
        CodeRequirementClause clause;
        if (isWord("anchor")) {
            ++i;
            if (!isWord("apple")) return fail("expected \"apple\"");
            ++i;
            if (!isWord("generic")) return fail("expected \"generic\"");
            ++i;
            clause.kind = CodeRequirementClause::Kind::Anchor;
        } else if (isWord("identifier")) {
            ++i;
            // The "=" is optional, so `identifier x` and `identifier = x` compile to the same
            // clause.
            if (tokens[i].kind == Token::Kind::Equals) ++i;
            if (!value(clause.value)) return fail("expected an identifier");
            clause.kind = CodeRequirementClause::Kind::Identifier;
        } else if (isWord("certificate")) {
            ++i;
            if (tokens[i].kind != Token::Kind::Word || !parseSlot(tokens[i].text, clause.certificate))
                return fail("expected leaf, root or a certificate number");
            ++i;
            if (tokens[i].kind != Token::Kind::Bracket) return fail("expected \"[\"");
            const std::string inside = tokens[i].text;
            ++i;
            // The prefixes "field." and "subject." are 6 and 8 characters long. An extension
            // clause takes no value, while a subject clause needs "= value".
            if (inside.rfind("field.", 0) == 0 && isOid(inside.substr(6))) {
                clause.kind = CodeRequirementClause::Kind::CertificateExtension;
                clause.key = inside.substr(6);
            } else if (inside.rfind("subject.", 0) == 0 && isAttributeName(inside.substr(8))) {
                clause.kind = CodeRequirementClause::Kind::CertificateSubject;
                clause.key = inside.substr(8);
                if (tokens[i].kind != Token::Kind::Equals) return fail("expected \"=\"");
                ++i;
                if (!value(clause.value)) return fail("expected a value");
            } else {
                return fail("unsupported certificate field \"" + inside + "\"");
            }
        } else {
            return fail(tokens[i].kind == Token::Kind::End ? "expected a clause"
                                                           : "unsupported clause \"" + tokens[i].text + "\"");
        }
        requirement.clauses.push_back(std::move(clause));
        // After each clause the text must either end or continue with "and". A trailing "and"
        // leads to "expected a clause".
        if (tokens[i].kind == Token::Kind::End) break;
        if (!isWord("and")) return fail("expected \"and\"");
        ++i;
    }
    return requirement;
}

namespace {

// Escapes quotes and backslashes so that the lexer's escape rule reads the value back unchanged.
std::string quoted(const std::string& value) {
    std::string out = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

// For example, "com.x" with the unit "ABC" gives `identifier "com.x" and anchor apple generic and
// certificate leaf[subject.OU] = "ABC"`, which compiles to three clauses. An empty unit leaves out
// the last clause.
std::string designatedRequirementText(const std::string& identifier,
                                      const std::string& organizationalUnit) {
    std::string text = "identifier " + quoted(identifier) + " and anchor apple generic";
    if (!organizationalUnit.empty())
        text += " and certificate leaf[subject.OU] = " + quoted(organizationalUnit);
    return text;
}

}  // namespace nuv

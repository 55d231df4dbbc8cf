// The header reader of the run: contact, subject and sender of ordinary mails, and address
// lists built to be slow (nested and many groups, empty entries, long phrases), at two sizes
// each so the growth can be read off. Rows: benchmark, case, metric, value.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/timing.hpp"
#include "engine/engine.hpp"
#include "engine/message.hpp"

namespace {

using bench::median_millis;

std::string repeat(const std::string& unit, int n) {
    std::string s;
    s.reserve(unit.size() * static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) s += unit;
    return s;
}

void row(const std::string& c, const char* metric, double v) { std::printf("address_reader\t%s\t%s\t%.2f\n", c.c_str(), metric, v); }

}  // namespace

int main() {
    const std::vector<std::string> heads = {
        "From: =?UTF-8?Q?M=C3=BCller=2C_Anna?= <anna.mueller@mueller-steuer.example>\r\nSubject: "
        "=?UTF-8?Q?K=C3=BCndigungsbest=C3=A4tigung?=\r\n",
        "From: \"M\xFC" "ller, Anna\" <anna@x.example>\r\nSubject: \xDC" "bergabe der Schl\xFC" "ssel\r\n",
        "From: J\xC3\xBCrgen Wei\xC3\x9F <j.weiss@weiss-bau.example>\r\nSubject: Angebot 12/2024\r\n\tf\xC3\xBCr Mai\r\n",
    };
    std::vector<engine::Message> mails;
    for (int i = 0; i < 1000; ++i) mails.push_back(engine::Message::parse(heads[i % heads.size()] + "To: b@x.example\r\n\r\nx"));
    row("1000 Mails: Kontakt, Betreff, Absender", "ms (Median)", median_millis([&] {
            for (const auto& m : mails) {
                (void)engine::extract_contact(m, "From");
                (void)m.header_decoded("Subject");
                (void)m.header_decoded("From");
            }
        }));

    const std::pair<const char*, std::string> units[] = {
        {"verschachtelte Gruppen \"g: \"", "g: "}, {"Gruppen \"g: a@b;, \"", "g: a@b.de;, "},
        {"leere Gruppen \"g:;\"", "g:;"}, {"leere Einträge \",\"", ","}, {"Phrase \"a \"", "a "},
        {"Kommentare \"(a) \"", "(a) "}, {"kodierte Wörter", "=?utf-8?q?M=C3=BCller?= "}};
    for (const auto& [name, unit] : units) {
        for (int n : {20000, 200000}) {
            const engine::Message m = engine::Message::parse("From: " + repeat(unit, n) + "x@y.de\r\n\r\n");
            row(std::string(name) + " x" + std::to_string(n), "ms (Median)", median_millis([&] {
                    (void)engine::extract_contact(m, "From");
                    (void)m.header_decoded("From");
                }));
        }
    }
}

/*
 * Feeds raw fuzz bytes to the program's readers and throws the results away. An entry views the
 * bytes without copying them and runs the readers inside guards that swallow the expected error
 * type, so other exceptions and crashes reach the caller. Readers that want a path get the bytes
 * through files below one scratch folder per process; the file names are fixed, so each input
 * overwrites the one before. harnesses() lists the entries by name for callers that choose one at
 * run time.
 */
#include "fuzz/entries.hpp"

#include <exception>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "engine/engine.hpp"
#include "engine/imap_client.hpp"
#include "engine/imap_reader.hpp"
#include "engine/message.hpp"
#include "extract/extractors.hpp"
#include "profile_transfer/profile_transfer.hpp"
#include "tests/support/attachment_fixtures.hpp"
#include "update_client/update_client.hpp"

namespace tavolin_fuzz {

namespace {

std::string_view bytes(const std::uint8_t* data, std::size_t size) {
    // The view borrows the caller's buffer and must not outlive the entry's call.
    return {reinterpret_cast<const char*>(data), size};
}

// A private folder for the readers that take a path; made once per process.
const tavolin::fs::path& scratch() {
    static const tavolin::fs::path dir = [] {
        std::error_code ec;
        tavolin::fs::path base = tavolin::fs::temp_directory_path(ec);
        // With the error_code overload a failed lookup gives no exception, so the fallback has to
        // be chosen here.
        if (ec) base = "/tmp";
        // The random number keeps fuzzers running side by side from overwriting each other's
        // files.
        tavolin::fs::path d = base / ("tavolin-fuzz-" + std::to_string(std::random_device{}()));
        tavolin::fs::create_directories(d);
        return d;
    }();
    return dir;
}

// Runs f; the program's own error kinds are answers. Anything else that leaves a reader (a
// library's exception with its English text, a standard error) is a finding.
template <class F>
void answered(F&& f) {
    try {
        f();
    } catch (const tavolin::Error&) {
    }
}

// A plain write: the replacing, flushed write of the program costs more than the reader.
void put_file(const tavolin::fs::path& p, std::string_view data) {
    // Binary mode keeps line ends as they came. The stream closes when the function returns, so
    // the bytes are out of its buffer before a reader opens the file.
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

}  // namespace

void content(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw = bytes(data, size);
    // Each reader has its own guard: bytes refused as body text are still tried as a message with
    // attachments.
    answered([&] { (void)engine::_body_text_from_bytes(raw); });
    answered([&] { (void)engine::_message_has_attachments(engine::Message::parse(std::string(raw))); });
    const auto file = scratch() / "mail.eml";
    put_file(file, raw);
    answered([&] {
        const auto names = engine::list_attachments(file);
        // The index runs one past the last name on purpose of the <= test, with a cap of eight
        // calls. Two names give 0, 1 and 2; twenty names give 0 to 7. The inner guard lets the
        // loop go on after a refused index.
        for (long long i = 0; i <= static_cast<long long>(names.size()) && i < 8; ++i)
            answered([&] { (void)engine::extract_attachment(file, i); });
    });
}

void headers(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw = bytes(data, size);
    // One guard spans the whole block, so the first error skips the calls after it.
    answered([&] {
        const engine::Message msg = engine::Message::parse(std::string(raw));
        for (const char* name : {"Subject", "From", "To", "Date", "Content-Type"}) {
            (void)msg.header_text(name);
            (void)msg.header_decoded(name);
            (void)engine::header_text_form(raw, name);
        }
        (void)engine::extract_contact(msg, "From");
        (void)engine::extract_contact(msg, "To");
        (void)engine::_parse_message_date(msg);
    });
    // the value readers on their own, over the whole input as one value
    answered([&] { (void)engine::parse_rfc5322_date(raw); });
    answered([&] { (void)engine::parse_address_list(raw); });
}

void imap(const std::uint8_t* data, std::size_t size) {
    using namespace engine::imap;
    // This call stands outside answered(), so even a tavolin::Error thrown here reaches the
    // caller.
    const auto responses = read_all_responses(bytes(data, size));
    Reply reply;
    reply.tag = "A1";
    reply.status = "OK";
    for (const auto& r : responses) {
        // The reply is put together by hand: "* SEARCH 4 7" is stored as untagged "SEARCH 4 7"
        // with its literals, and of the other lines the last one stays as the text.
        if (r.text.rfind("* ", 0) == 0)
            reply.untagged.push_back(Untagged{r.text.substr(2), r.literals});
        else
            reply.text = r.text;
    }
    answered([&] { (void)search_uids(reply); });
    answered([&] { (void)fetch_literal(reply, "1"); });
    answered([&] { (void)capability_words(reply); });
    answered([&] { (void)list_names(reply); });
}

void transfer(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw = bytes(data, size);
    answered([&] { (void)profile_transfer::_read_envelope(raw); });
    // The payload reader gets the raw bytes directly, so it is exercised even when the envelope
    // reader refuses them.
    answered([&] { (void)profile_transfer::_read_payload(raw); });
    // a token checked against a fixed key (the key derivation is too slow to fuzz through)
    answered([&] {
        (void)profile_transfer::fernet::decrypt("c2lnbmluZy1rZXktMTIzNDU2Nzg5MGFiY2RlZjAxMjM=", raw);
    });
}

void config(const std::uint8_t* data, std::size_t size) {
    const auto dir = scratch() / "profil";
    tavolin::fs::create_directories(dir);
    put_file(dir / "config.json", bytes(data, size));
    answered([&] {
        // A refused file ends the outer guard. Once it loads, each key has a guard of its own, so
        // one value of the wrong type does not hide the keys after it.
        const engine::Config cfg = engine::load_config(dir);
        for (const char* key : {"imap_port", "archive_after_days", "delete_after_years"})
            answered([&] { (void)engine::config_int(cfg, key); });
        for (const char* key : {"empty_trash_after_move", "delete_after_years_enabled", "online_target_enabled"})
            answered([&] { (void)engine::config_bool(cfg, key); });
        for (const char* key : {"imap_server", "inbox_folder", "sent_folder", "trash_folder", "target_dir"})
            answered([&] { (void)engine::config_text(cfg, key); });
        (void)engine::format_config_json(cfg);
    });
}

void integrity_log(const std::uint8_t* data, std::size_t size) {
    const auto dir = scratch() / "protokoll";
    tavolin::fs::create_directories(dir);
    // The path comes from the engine, so the file lies where its readers look for it.
    put_file(engine::_integrity_log_path(dir), bytes(data, size));
    answered([&] { (void)engine::read_integrity_log(dir); });
    answered([&] { (void)engine::verify_integrity_log(dir, dir / "Kontakt" / "2024-01-05_Betreff.eml"); });
}

void version_file(const std::uint8_t* data, std::size_t size) {
    answered([&] { (void)update_client::_offer_from_body(bytes(data, size), "1.20"); });
}

namespace {

// The bytes as the one part of a zip container, so that the XML walk gets them whole.
std::string zip_with(const char* name, std::string_view part) {
    try {
        return testsupport::make_zip({{name, std::string(part)}, {"[Content_Types].xml", "<Types/>"}});
    } catch (const std::runtime_error&) {
        // An empty string goes on to the extractor as an ordinary, empty input.
        return {};
    }
}

void office_answered(std::string_view data) {
    // The extractor has its own error type, so answered() is not used here.
    try {
        (void)extract::office_text(data, 4096);
    } catch (const extract::ExtractError&) {
    }
}

}  // namespace

void office(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw = bytes(data, size);
    // The comma expression calls quiet_libraries() once, on the first input, and gives the static
    // something to hold.
    static const bool quiet = (extract::quiet_libraries(), true);
    (void)quiet;
    // "PK" opens a zip file, so such input is tried as a whole container. Other input is wrapped
    // twice, under the main part's name of a Word file and of an OpenDocument file.
    if (raw.substr(0, 2) == "PK") {
        office_answered(raw);
        return;
    }
    office_answered(zip_with("word/document.xml", raw));
    office_answered(zip_with("content.xml", raw));
}

const std::vector<Harness>& harnesses() {
    static const std::vector<Harness> all = {
        {"content", content},   {"headers", headers},             {"imap", imap},
        {"transfer", transfer}, {"config", config},               {"integrity_log", integrity_log},
        {"version_file", version_file}, {"office", office},
    };
    return all;
}

}  // namespace tavolin_fuzz

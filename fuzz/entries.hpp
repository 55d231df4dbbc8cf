#pragma once
// One entry per fuzzed reader: bytes in, every documented failure caught, anything else (a
// crash, a sanitizer report, an exception of another kind) is a finding. The libFuzzer
// harnesses and the replay test of the kept findings call the same entries.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tavolin_fuzz {

using Entry = void (*)(const std::uint8_t* data, std::size_t size);

void content(const std::uint8_t* data, std::size_t size);        // body text, attachments
void headers(const std::uint8_t* data, std::size_t size);        // header text form, decoded, contact, date
void imap(const std::uint8_t* data, std::size_t size);           // IMAP response reader and its readers
void transfer(const std::uint8_t* data, std::size_t size);       // transfer file envelope, payload, token
void config(const std::uint8_t* data, std::size_t size);         // config.json
void integrity_log(const std::uint8_t* data, std::size_t size);  // integrity.log
void version_file(const std::uint8_t* data, std::size_t size);   // the update server's version file
void office(const std::uint8_t* data, std::size_t size);         // text of office files: zip container, XML parts

struct Harness {
    const char* name;
    Entry entry;
};
// Every harness by the name of its folder under tests/data/fuzz.
const std::vector<Harness>& harnesses();

}  // namespace tavolin_fuzz

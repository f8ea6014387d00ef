/*
 * Builds a table in memory of the colours read for each installed terminal entry, and answers
 * lookups from it without going to the disk. read_installed() collects the names, reads each entry
 * and hands the pairs to the constructor, which sorts them and packs them into one anonymous
 * mapping: the fixed-size entries first, then the names' characters end to end. find() is a binary
 * search over that table, so it rests on the constructor's order. The object owns the mapping, and
 * a move hands it over.
 */
#include "server/terminal_database.h"

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <set>
#include <stdexcept>
#include <sys/mman.h>
#include <type_traits>
#include <unistd.h>

namespace server {

namespace {

// The entry names in ncurses' folders: one folder a first letter (or its
// code in hex), a file an entry.
std::set<std::string> installed_names() {
    std::set<std::string> names;
    for (const char* root : {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo"}) {
        DIR* top = ::opendir(root);
        if (top == nullptr) {
            continue;
        }
        while (const dirent* letter = ::readdir(top)) {
            if (letter->d_name[0] == '.') {
                continue;
            }
            const std::string folder = std::string(root) + "/" + letter->d_name;
            DIR* entries = ::opendir(folder.c_str());
            if (entries == nullptr) {
                continue;
            }
            while (const dirent* entry = ::readdir(entries)) {
                if (entry->d_name[0] != '.') {
                    // The set keeps a name once, though several roots or folders may have it.
                    names.insert(entry->d_name);
                }
            }
            ::closedir(entries);
        }
        ::closedir(top);
    }
    return names;
}

} // namespace

TerminalDatabase::TerminalDatabase(
    std::vector<std::pair<std::string, terminal::TerminfoColours>> entries) {
    // Entries are copied into the mapping with memcpy and unmapped without a destructor being run,
    // which needs a type as plain as this.
    static_assert(std::is_trivially_copyable_v<Entry>);
    std::erase_if(entries, [](const auto& entry) {
        return entry.first.empty() || entry.first.size() > longest_name;
    });
    // Stable, so that among pairs of the same name the first one given stays first and is the one
    // unique() keeps.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    entries.erase(std::unique(entries.begin(), entries.end(),
                              [](const auto& a, const auto& b) { return a.first == b.first; }),
                  entries.end());
    // mmap() refuses a length of zero, so an empty list maps nothing.
    if (entries.empty()) {
        return;
    }
    std::size_t names_size = 0;
    for (const auto& entry : entries) {
        names_size += entry.first.size();
    }
    const std::size_t table_size = entries.size() * sizeof(Entry);
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounded up to whole pages, so that no other data lies in what is made read-only below: with
    // pages of 4096, 5000 bytes take 8192.
    const std::size_t size = (table_size + names_size + page - 1) / page * page;
    void* mapping =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        throw std::runtime_error("no memory for the terminal database");
    }
    auto* bytes = static_cast<std::byte*>(mapping);
    // Offsets count from the start of the mapping: "ansi" and "linux" go to table_size and
    // table_size + 4. No NUL is stored, so only the length in the entry ends a name.
    std::size_t name_offset = table_size;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry entry{static_cast<std::uint32_t>(name_offset),
                          static_cast<std::uint32_t>(entries[i].first.size()), entries[i].second};
        std::memcpy(bytes + i * sizeof(Entry), &entry, sizeof entry);
        std::memcpy(bytes + name_offset, entries[i].first.data(), entries[i].first.size());
        name_offset += entries[i].first.size();
    }
    // From now on only read: in the listener, and in every process forked
    // from it.
    ::mprotect(mapping, size, PROT_READ);
    mapping_ = mapping;
    mapping_size_ = size;
    count_ = entries.size();
}

TerminalDatabase::~TerminalDatabase() {
    if (mapping_ != nullptr) {
        ::munmap(mapping_, mapping_size_);
    }
}

// Leaves other with a null mapping, so that its destructor unmaps nothing and the pages keep one
// owner.
TerminalDatabase::TerminalDatabase(TerminalDatabase&& other) noexcept
    : mapping_(std::exchange(other.mapping_, nullptr)),
      mapping_size_(std::exchange(other.mapping_size_, 0)), count_(std::exchange(other.count_, 0)) {
}

TerminalDatabase& TerminalDatabase::operator=(TerminalDatabase&& other) noexcept {
    if (this != &other) {
        if (mapping_ != nullptr) {
            ::munmap(mapping_, mapping_size_);
        }
        mapping_ = std::exchange(other.mapping_, nullptr);
        mapping_size_ = std::exchange(other.mapping_size_, 0);
        count_ = std::exchange(other.count_, 0);
    }
    return *this;
}

TerminalDatabase TerminalDatabase::read_installed() {
    std::vector<std::pair<std::string, terminal::TerminfoColours>> entries;
    for (const std::string& name : installed_names()) {
        if (name.size() <= longest_name) {
            entries.emplace_back(name, terminal::read_terminfo(name));
        }
    }
    return TerminalDatabase(std::move(entries));
}

std::string_view TerminalDatabase::name_of(const Entry& entry) const {
    return {static_cast<const char*>(mapping_) + entry.name_offset, entry.name_length};
}

std::optional<terminal::TerminfoColours> TerminalDatabase::find(std::string_view term) const {
    const auto* table = static_cast<const Entry*>(mapping_);
    const Entry* end = table + count_;
    const Entry* found =
        std::lower_bound(table, end, term, [this](const Entry& entry, std::string_view name) {
            return name_of(entry) < name;
        });
    // The search stops at the first name not below term, which may be another one: with only
    // "xterm" stored, "xt" stops there and must be refused.
    if (found == end || name_of(*found) != term) {
        return std::nullopt;
    }
    return found->colours;
}

std::span<const std::byte> TerminalDatabase::storage() const {
    return {static_cast<const std::byte*>(mapping_), mapping_size_};
}

} // namespace server

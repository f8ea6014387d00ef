/*
 * Runs batches of DOS commands in a DOSBox started through the shell, with a temporary host folder
 * behind it. Input files go into the subfolder mounted as C:, run() writes the commands into a
 * configuration and blocks until DOSBox ends, and results are read back from the same subfolder.
 * The configuration and log stay one level up, outside the DOS drive. Destroying the Session
 * deletes it all, so results must be read before then.
 */
#include "dosbox_session.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace dosbox {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, so log() is empty before the first run.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spill(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open shows here too, since writing to an unopened stream fails.
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

fs::path make_temp_folder() {
    std::string pattern = (fs::temp_directory_path() / "skenza-dosbox-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so `pattern` then holds the new folder's name.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    return pattern;
}

// The machine as the measured facts were taken: an S3 VGA, no sound, nothing
// that waits for a person.
constexpr const char* config_head = R"([sdl]
fullscreen=false
[dosbox]
machine=svga_s3
memsize=16
[render]
frameskip=0
[cpu]
core=normal
cycles=auto
[mixer]
nosound=true
[speaker]
pcspeaker=false
tandy=off
disney=false
[sblaster]
sbtype=none
[gus]
gus=false
[midi]
mpu401=none
mididevice=none
[joystick]
joysticktype=none
[serial]
serial1=disabled
serial2=disabled
serial3=disabled
serial4=disabled
[dos]
xms=true
ems=true
umb=true
keyboardlayout=none
[autoexec]
)";

} // namespace

std::optional<fs::path> find_dosbox() {
    const char* path = std::getenv("PATH");
    if (path == nullptr) {
        return std::nullopt;
    }
    std::istringstream folders(path);
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        // An empty PATH entry means the current folder: "/usr/bin::/bin" tries ./dosbox second.
        const fs::path candidate = fs::path(folder.empty() ? "." : folder) / "dosbox";
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::int64_t host_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Members are initialised in declaration order, so root_ must stay declared before drive_, which
// is built from it.
Session::Session(fs::path dosbox)
    : dosbox_(std::move(dosbox)), root_(make_temp_folder()), drive_(root_ / "c") {
    fs::create_directory(drive_);
}

Session::~Session() {
    // With an error_code a failed removal does not throw out of the destructor.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

void Session::copy_in(const fs::path& from, const std::string& dos_name) {
    fs::copy_file(from, drive_ / dos_name, fs::copy_options::overwrite_existing);
}

void Session::write_file(const std::string& dos_name, const std::string& bytes) {
    spill(drive_ / dos_name, bytes);
}

bool Session::run(const std::vector<std::string>& commands, int timeout_seconds) {
    // The head ends with [autoexec], so whatever is appended runs as batch lines.
    std::string config = config_head;
    config += "@echo off\nmount c \"" + drive_.string() + "\"\nc:\n";
    for (const std::string& command : commands) {
        config += command + "\n";
    }
    config += "exit\n";
    spill(root_ / "run.conf", config);

    // Standard input comes from /dev/null so that DOSBox never waits on the
    // terminal; HOME keeps its own settings file out of the user's.
    const std::string command = "cd '" + root_.string() + "' && HOME='" + root_.string() +
                                "' TZ='" + time_zone_ +
                                "' SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout -k 5 " +
                                std::to_string(timeout_seconds) + " '" + dosbox_.string() +
                                "' -conf run.conf -noconsole < /dev/null > dosbox.log 2>&1";
    window_.started = host_seconds();
    const int status = std::system(command.c_str());
    window_.ended = host_seconds();
    // A nonzero status also covers a failed cd or DOSBox's own error. On expiry timeout sends
    // TERM, at 60 s by default, then KILL 5 s later if needed.
    return status == 0;
}

std::optional<std::string> Session::read_file(const std::string& dos_name) const {
    const fs::path path = drive_ / dos_name;
    // Keeps a file that was never written apart from an empty one, which slurp() alone could not
    // do.
    if (!fs::exists(path)) {
        return std::nullopt;
    }
    return slurp(path);
}

std::string Session::log() const { return slurp(root_ / "dosbox.log"); }

} // namespace dosbox

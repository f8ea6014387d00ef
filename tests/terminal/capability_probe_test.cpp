// The capability probe against real terminals: each question it sends is
// answered with the bytes that terminal answered when it was recorded
// (tests/terminal/fixtures/replies), whole, split anywhere, byte by byte,
// with keys typed in between; and against terminals that never answer.
#include "monitor/key_decoder.h"
#include "terminal/capability_probe.h"

#include <fstream>
#include <gtest/gtest.h>
#include <map>

namespace terminal {
namespace {

using namespace monitor;

using namespace std::chrono_literals;

// Opened as binary so that control bytes come through unchanged. A file that does not exist reads
// as an empty string, which answer() relies on for the optional .late files.
std::string read_fixture(const std::string& terminal, const std::string& name) {
    std::ifstream in(std::string(SKENZATRON_REPLY_FIXTURES) + "/" + terminal + "/" + name,
                     std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Tells a recorded silence from a missing recording: an empty file exists and means the terminal
// sent nothing back, while no file means the question was not recorded.
bool fixture_exists(const std::string& terminal, const std::string& name) {
    return std::ifstream(std::string(SKENZATRON_REPLY_FIXTURES) + "/" + terminal + "/" + name)
        .good();
}

// Questions have the same escape grammar as replies, so the input tokenizer can take the probe's
// own output apart. Each call starts a fresh tokenizer and keeps the time at zero, so no timeout
// can cut a sequence short.
std::vector<Token> questions_of(const std::string& batch) {
    InputTokenizer tokenizer;
    std::vector<Token> tokens;
    for (const char c : batch) {
        tokenizer.feed(static_cast<std::uint8_t>(c), Nanos(0), tokens);
    }
    return tokens;
}

// A terminal that answers as the recorded one did, question by question.
class RecordedTerminal {
  public:
    // The name is also the directory of the recordings, so it has to be spelt exactly as the
    // directory is.
    explicit RecordedTerminal(std::string name) : name_(std::move(name)) {}

    // The recorded answers to each question of `batch` in order, and the
    // late bytes of them all after the last.
    std::string answer(const std::string& batch) {
        std::string out;
        // Late bytes are gathered apart and put after all the answers, thus also after the DA1
        // answer that closes the batch. This is how the probe gets to see a reply that comes once
        // it believes the batch is over.
        std::string late;
        for (const Token& q : questions_of(batch)) {
            const std::optional<std::string> name = fixture_name(q, asked_);
            if (!name) {
                continue; // a set or reset: nothing comes back
            }
            if (!fixture_exists(name_, *name)) {
                // A non-fatal failure, because a fatal assertion cannot be used in a function that
                // returns a value. The test goes on without that answer but is already marked as
                // failed.
                ADD_FAILURE() << name_ << " has no recorded answer to " << *name;
                continue;
            }
            out += read_fixture(name_, *name);
            late += read_fixture(name_, *name + ".late");
        }
        return out + late;
    }

  private:
    // How often each colour was asked, over all batches.
    std::map<std::string, int> asked_;

    // Turns a question into the name of its recording, or into nothing for a token that asks
    // nothing. It is not a pure lookup: each colour question raises the count in asked, so it must
    // be called exactly once per question and in the order sent.
    std::optional<std::string> fixture_name(const Token& q, std::map<std::string, int>& asked) {
        if (q.kind == Token::Kind::csi) {
            if (q.byte == 'n' && q.params == "6") {
                return "cpr";
            }
            if (q.byte == 'c') {
                // Both device attribute questions end in c; only the parameters tell them apart,
                // empty for DA1 and not empty for DA2.
                if (q.params.empty()) {
                    return "da1";
                }
                return "da2";
            }
            if (q.byte == 'q' && q.params == ">0") {
                return "xtversion";
            }
            if (q.byte == 'p' && q.intermediates == "$") {
                // The first character of the parameters is the private marker and is left out of
                // the file name: a question about mode ?25 would read decrqm_25.
                return "decrqm_" + q.params.substr(1);
            }
        }
        if (q.kind == Token::Kind::dcs && q.params == "$q q") {
            return "decrqss_cursor_style";
        }
        if (q.kind == Token::Kind::osc && q.params.ends_with(";?")) {
            // Takes off the closing ";?" so that 4;1;? leaves 4;1, the colour's code. The count is
            // kept under that code, so each palette entry has its own.
            const std::string code = q.params.substr(0, q.params.size() - 2);
            std::string name = "osc" + code;
            // The entry starts at zero when first used, and the value before the increment is
            // taken, so 0 means the first time this colour is asked.
            const int times = asked[name]++;
            if (times == 0 && code.starts_with("4;")) {
                const int entry = std::stoi(code.substr(2));
                // The first answer is stored under a two-digit number, but read-backs are stored
                // under the plain one: entry 1 is osc4_01 at first, then osc4_1_set_readback and
                // osc4_1_reset_readback. Changing either form breaks the match with the recorded
                // files.
                return "osc4_" + std::string(entry < 10 ? "0" : "") + std::to_string(entry);
            }
            if (times == 0) {
                return name;
            }
            if (code.starts_with("4;")) {
                name = "osc4_" + std::to_string(std::stoi(code.substr(2)));
            }
            // A colour asked again is a read-back: first of the set, then of
            // the reset.
            return name + (times == 1 ? "_set_readback" : "_reset_readback");
        }
        return std::nullopt;
    }

    std::string name_;
};

// How the answers reach the decoder: each batch in one read, the first batch cut in two, or one
// byte per read.
enum class Split { whole, anywhere, byte_by_byte };

// A key typed after each batch is sent.
const std::string typed = "abcdefgh";

// The front end's side: what it sends, and every byte it reads fed through
// the decoder to the probe, keys kept apart.
struct Run {
    // Starts from an empty environment, so whatever the record holds at the end was learnt from
    // the answers and not from TERM or terminfo.
    CapabilityProbe probe{TerminalEnvironment{}, PaletteProtocol::osc};
    InputDecoder decoder;
    // All that the probe sent, in order. take() appends while play() walks through it by index, so
    // an answer can lead to a further batch.
    std::vector<std::string> batches;
    std::string keys;
    // The test's own clock. It moves only where the code adds to it, so timeouts are exercised
    // without any real waiting.
    Nanos now{0};

    // Feeds the bytes in two parts with the pause between them. The cut is limited to the length,
    // so either part may be empty: a cut of 0 feeds all after the pause, and a cut at the end
    // makes the second call a mere passing of time that lets held bytes expire.
    void read(const std::string& bytes, std::size_t cut, Nanos pause) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
        const std::size_t first = std::min(cut, bytes.size());
        take(std::span(data, first));
        now += pause;
        take(std::span(data + first, bytes.size() - first));
    }

    void take(std::span<const std::uint8_t> bytes) {
        std::vector<InputEvent> events;
        // Expiry comes before the new bytes. Bytes held back from an earlier read whose time has
        // run out must be settled first, or they would be joined to what arrives now.
        decoder.expire(now, events);
        decoder.feed(bytes, now, events);
        for (const InputEvent& e : events) {
            if (const auto* key = std::get_if<vpc::Keystroke>(&e)) {
                keys += static_cast<char>(key->character);
                continue;
            }
            // An event that is not a keystroke must be a reply; std::get throws if it is anything
            // else. Each reply is given to the probe before next() is asked, since the reply may
            // be the one that closes the batch.
            probe.take(std::get<Reply>(e), now);
            // next() gives an empty string while there is nothing to send. The batch is only
            // queued here; play() answers it later, so replies to it cannot mix with the rest of
            // this read.
            if (std::string more = probe.next(); !more.empty()) {
                batches.push_back(std::move(more));
            }
            // The decoder has to know what the probe still waits for, since a cursor position
            // report can look the same as a function key with a modifier. Both settings are
            // renewed after each reply, because each reply can end a wait or start a new one.
            decoder.set_cursor_report_expected(probe.cursor_report_outstanding());
            decoder.set_replies_expected_until(probe.replies_expected_until());
        }
    }

    // Moves to the decoder's own deadline, if it has one, so that bytes still held back come out
    // as a key or a reply. It does not ask the probe for more, so no new batch starts here.
    void finish() {
        std::vector<InputEvent> events;
        if (const std::optional<Nanos> due = decoder.deadline()) {
            decoder.expire(*due, events);
        }
        for (const InputEvent& e : events) {
            if (const auto* key = std::get_if<vpc::Keystroke>(&e)) {
                keys += static_cast<char>(key->character);
            } else {
                probe.take(std::get<Reply>(e), now);
            }
        }
    }
};

// Plays the whole probe against the recorded terminal; `cut` splits the
// answers to the first batch in two reads 120 ms apart.
Run play(const std::string& terminal, Split split, std::size_t cut = 0) {
    RecordedTerminal recorded(terminal);
    Run run;
    run.batches.push_back(run.probe.start(run.now));
    // The expectations must be in place before the first byte is read, otherwise the cursor report
    // in the first answers could be taken for a key.
    run.decoder.set_cursor_report_expected(run.probe.cursor_report_outstanding());
    run.decoder.set_replies_expected_until(run.probe.replies_expected_until());
    // The size is read anew on each round because reading the answers may append a batch. The
    // second bound keeps the index within the eight keys and also ends a conversation that would
    // not stop by itself.
    for (std::size_t answered = 0; answered < run.batches.size() && answered < typed.size();
         ++answered) {
        // The key goes in before the answers to the batch, so the decoder must tell it from a
        // reply while it is waiting for replies.
        run.read(std::string(1, typed[answered]), 0, 0ms);
        const std::string answers = recorded.answer(run.batches[answered]);
        if (split == Split::byte_by_byte) {
            // Each byte is a read of its own and is followed by 1 ms, so a sequence of 30 bytes
            // takes 30 ms to arrive and must still come out as one reply.
            for (const char c : answers) {
                run.read(std::string(1, c), 1, 1ms);
            }
        } else {
            // Only the first batch is cut; later ones arrive whole. With the cut at the full
            // length the 120 ms still pass, after the last byte instead of in the middle.
            run.read(answers, split == Split::anywhere && answered == 0 ? cut : answers.size(),
                     120ms);
        }
        run.now += 10ms;
    }
    // A last key after all the answers shows that the decoder has not been left waiting inside a
    // sequence, where it would swallow what is typed next.
    run.read("z", 1, 0ms);
    run.finish();
    return run;
}

// The colour each entry is left at by a batch: the last set or reset of it
// there, by the entry's set code ("4;1", "10", "11").
std::map<std::string, std::string> colours_left(const std::string& batch) {
    std::map<std::string, std::string> left;
    for (const Token& q : questions_of(batch)) {
        // Questions change nothing and are passed over, as is anything that is not an OSC.
        if (q.kind != Token::Kind::osc || q.params.ends_with(";?")) {
            continue;
        }
        const std::size_t rgb = q.params.find(";rgb:");
        if (rgb != std::string::npos) {
            // Splits at the semicolon before rgb: the text 4;1;rgb:cdcd/0000/0000 gives the key
            // 4;1 and the value rgb:cdcd/0000/0000. Assigning overwrites an earlier change of the
            // same colour, so the last one stands.
            left[q.params.substr(0, rgb)] = q.params.substr(rgb + 1);
        } else if (q.params.starts_with("104;")) {
            // Palette resets carry the entry after 104, so 104;1 is brought back to the key 4;1
            // that its set used. Without this a set and its reset would count as two colours.
            left["4;" + q.params.substr(4)] = "reset";
        } else {
            left[q.params.substr(1)] = "reset"; // 110, 111
        }
    }
    return left;
}

// Each colour the probe changed is set back to what the terminal reported,
// last of all it sent.
void expect_nothing_left_changed(const Run& run) {
    const Capabilities& caps = run.probe.capabilities();
    std::string sent;
    // The batches are joined before looking, so a colour may be changed in one and put back in a
    // later one; only the last change over the whole run counts.
    for (const std::string& batch : run.batches) {
        sent += batch;
    }
    {
        for (const auto& [code, value] : colours_left(sent)) {
            // Brings a set code to the number by which the record looks colours up. A code that
            // fits none becomes -1, and the assertion on the looked-up fact is there to catch it.
            const int which = code == "10"             ? ColourReply::foreground
                              : code == "11"           ? ColourReply::background
                              : code.starts_with("4;") ? std::stoi(code.substr(2))
                                                       : -1;
            const Fact<ReportedColour>* reported = caps.colour(which);
            ASSERT_TRUE(reported && reported->known()) << code << " changed but never reported";
            // Being left at a reset does not pass, because the value would be the word reset and
            // not the reported colour. That matters for terminals such as mlterm, whose foreground
            // reset does not bring the old colour back.
            EXPECT_EQ(value, colour_text(reported->value()->colour)) << code << " left changed";
        }
    }
}

// A verdict in three values: the question was not settled by any read-back, or it was and the
// answer is no or yes.
enum class Seen { absent, no, yes };

Seen seen(const Fact<bool>& fact) {
    if (!fact.known()) {
        // A fact that is not known must at least be settled. One still pending makes the test fail
        // here, though absent is returned so that the caller can go on comparing.
        EXPECT_EQ(fact.knowledge(), Knowledge::absent) << "still pending after the last DA1";
        return Seen::absent;
    }
    return *fact.value() ? Seen::yes : Seen::no;
}

// What the probe should know of one recorded terminal at the end. Both arrays follow the order of
// the record's controls: palette, foreground, background. The way a reply ended is compared only
// if entry 1 was reported.
struct Expected {
    const char* terminal;
    Multiplexer multiplexer;
    bool device_queries; // DECRQSS and DECRQM were sent
    int palette_reported;
    bool foreground_reported;
    bool background_reported;
    StringEnd palette_end;     // how entry 1's reply ended
    std::array<Seen, 3> set;   // palette, foreground, background
    std::array<Seen, 3> reset; // likewise
};

class RecordedTerminals : public testing::TestWithParam<Expected> {};

void expect_record(const Run& run, const Expected& e) {
    const Capabilities& caps = run.probe.capabilities();
    // One key was typed per batch, so three batches must give exactly abcz. A reply mistaken for a
    // key, a lost key or a changed order all show up here.
    EXPECT_EQ(run.keys, typed.substr(0, run.batches.size()) + "z")
        << "only the typed keys are keys";
    EXPECT_TRUE(run.probe.finished());
    EXPECT_FALSE(run.probe.outstanding());
    // With the probe finished, the exit path has nothing to put back; bytes here would mean it
    // still counts a colour as changed.
    EXPECT_EQ(run.probe.restore_bytes(), "");
    EXPECT_EQ(caps.cursor.value(), (CursorPositionReply{2, 1}));
    EXPECT_EQ(caps.multiplexer(), e.multiplexer);
    // Looks in the bytes sent, not in the record, so that it proves whether the question went out
    // at all. A terminal that prints DCS bodies must not be sent one even if the answer would be
    // ignored.
    const bool decrqss_sent = std::any_of(run.batches.begin(), run.batches.end(), [](auto& b) {
        return b.find("\x1bP$q") != std::string::npos;
    });
    EXPECT_EQ(decrqss_sent, e.device_queries);
    const auto reported =
        std::count_if(caps.palette.begin(), caps.palette.end(), [](auto& f) { return f.known(); });
    EXPECT_EQ(reported, e.palette_reported);
    EXPECT_EQ(caps.foreground.known(), e.foreground_reported);
    EXPECT_EQ(caps.background.known(), e.background_reported);
    if (caps.palette[1].known()) {
        EXPECT_EQ(caps.palette[1].value()->end, e.palette_end);
    }
    // A reset is judged only where the set was seen to work: in the table, each kind whose set is
    // no or absent has an absent reset.
    for (std::size_t kind = 0; kind < 3; ++kind) {
        EXPECT_EQ(seen(caps.control[kind].set_takes_effect), e.set[kind]) << "set, kind " << kind;
        EXPECT_EQ(seen(caps.control[kind].reset_restores), e.reset[kind]) << "reset, kind " << kind;
    }
    expect_nothing_left_changed(run);
}

TEST_P(RecordedTerminals, AnswersWhole) {
    expect_record(play(GetParam().terminal, Split::whole), GetParam());
}

TEST_P(RecordedTerminals, AnswersByteByByte) {
    expect_record(play(GetParam().terminal, Split::byte_by_byte), GetParam());
}

TEST_P(RecordedTerminals, AnswersCutAnywhere) {
    // Works out the first answers with a separate recording and a probe built with the same
    // arguments as the one in Run. The length must match what play() will feed, or the cuts would
    // not cover it.
    const std::string first =
        RecordedTerminal(GetParam().terminal)
            .answer(CapabilityProbe(TerminalEnvironment{}, PaletteProtocol::osc).start(Nanos(0)));
    // From 1 to one less than the length, so both parts hold at least one byte. For answers of 200
    // bytes the whole probe is played 199 times, each with fresh state.
    for (std::size_t cut = 1; cut < first.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        expect_record(play(GetParam().terminal, Split::anywhere, cut), GetParam());
        // Stops at the first cut that fails; the trace above names it, and the remaining cuts
        // would mostly repeat the same message.
        if (HasFailure()) {
            return;
        }
    }
}

constexpr Seen yes = Seen::yes;
constexpr Seen no = Seen::no;
constexpr Seen absent = Seen::absent;

// Each row gives the terminal, multiplexer, whether device queries were sent, palette entries
// reported, foreground and background reported, the ending of entry 1's reply, then the verdicts
// on sets and resets. A new row needs a directory of recordings with the same name.
INSTANTIATE_TEST_SUITE_P(Fixtures, RecordedTerminals,
                         testing::Values(Expected{"xterm",
                                                  Multiplexer::none,
                                                  true,
                                                  16,
                                                  true,
                                                  true,
                                                  StringEnd::st,
                                                  {yes, yes, yes},
                                                  {yes, yes, yes}},
                                         // Bare-ESC endings, no OSC 10/11, OSC 104 ignored.
                                         Expected{"urxvt",
                                                  Multiplexer::none,
                                                  true,
                                                  16,
                                                  false,
                                                  false,
                                                  StringEnd::bare_escape,
                                                  {yes, absent, absent},
                                                  {no, absent, absent}},
                                         // No DA2, no XTVERSION: not known to read
                                         // strings, so asked nothing more.
                                         Expected{"st",
                                                  Multiplexer::none,
                                                  false,
                                                  0,
                                                  false,
                                                  false,
                                                  StringEnd::st,
                                                  {absent, absent, absent},
                                                  {absent, absent, absent}},
                                         // Prints DCS bodies and DECRQM's final byte:
                                         // asked neither, and no colour either.
                                         Expected{"qterminal",
                                                  Multiplexer::none,
                                                  false,
                                                  0,
                                                  false,
                                                  false,
                                                  StringEnd::st,
                                                  {absent, absent, absent},
                                                  {absent, absent, absent}},
                                         // Reports its colours, changes none of them.
                                         Expected{"zutty",
                                                  Multiplexer::none,
                                                  true,
                                                  16,
                                                  true,
                                                  true,
                                                  StringEnd::st,
                                                  {no, no, no},
                                                  {absent, absent, absent}},
                                         Expected{"lxterminal",
                                                  Multiplexer::none,
                                                  true,
                                                  16,
                                                  true,
                                                  true,
                                                  StringEnd::st,
                                                  {yes, yes, yes},
                                                  {yes, yes, yes}},
                                         Expected{"mlterm",
                                                  Multiplexer::none,
                                                  true,
                                                  16,
                                                  true,
                                                  true,
                                                  StringEnd::st,
                                                  {yes, yes, yes},
                                                  {yes, no, no}},
                                         Expected{"kitty",
                                                  Multiplexer::none,
                                                  true,
                                                  16,
                                                  true,
                                                  true,
                                                  StringEnd::st,
                                                  {yes, yes, yes},
                                                  {yes, yes, yes}},
                                         Expected{"alacritty",
                                                  Multiplexer::none,
                                                  true,
                                                  16,
                                                  true,
                                                  true,
                                                  StringEnd::st,
                                                  {yes, yes, yes},
                                                  {yes, yes, yes}},
                                         Expected{"xfce4-terminal",
                                                  Multiplexer::none,
                                                  true,
                                                  16,
                                                  true,
                                                  true,
                                                  StringEnd::st,
                                                  {yes, yes, yes},
                                                  {yes, yes, yes}},
                                         // Reports its colours, changes none of them.
                                         Expected{"konsole",
                                                  Multiplexer::none,
                                                  true,
                                                  16,
                                                  true,
                                                  true,
                                                  StringEnd::bel,
                                                  {no, no, no},
                                                  {absent, absent, absent}},
                                         // Reports no colour: none is probed, none changed.
                                         Expected{"tmux",
                                                  Multiplexer::tmux,
                                                  true,
                                                  0,
                                                  false,
                                                  false,
                                                  StringEnd::st,
                                                  {absent, absent, absent},
                                                  {absent, absent, absent}},
                                         // The background comes late, from the xterm outside;
                                         // nothing is probed and no DCS is sent.
                                         Expected{"screen",
                                                  Multiplexer::gnu_screen,
                                                  false,
                                                  0,
                                                  false,
                                                  true,
                                                  StringEnd::st,
                                                  {absent, absent, absent},
                                                  {absent, absent, absent}},
                                         // vim's terminal (libvterm): vim tells its window's
                                         // colours, even in answer to a set, and changes
                                         // none.
                                         Expected{"vim",
                                                  Multiplexer::none,
                                                  true,
                                                  0,
                                                  true,
                                                  true,
                                                  StringEnd::st,
                                                  {absent, no, no},
                                                  {absent, absent, absent}},
                                         // neovim's: no colour answered.
                                         Expected{"nvim",
                                                  Multiplexer::none,
                                                  true,
                                                  0,
                                                  false,
                                                  false,
                                                  StringEnd::st,
                                                  {absent, absent, absent},
                                                  {absent, absent, absent}}),
                         [](const testing::TestParamInfo<Expected>& param_info) {
                             std::string name = param_info.param.terminal;
                             // Test names may hold only letters, digits and underscores, so
                             // xfce4-terminal becomes xfce4_terminal here. The row itself keeps
                             // the dash, since it names the directory.
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// A terminal as a model: its colours, what it does with sets and resets,
// and whether it answers a colour question at once or after the whole write
// (as alacritty does), and whether it goes silent after some batches.
struct ModelTerminal {
    // The first three members are filled by position in the table of cases below, so their order
    // matters: {true, false, 2} takes sets, answers at once and falls silent after two batches.
    bool takes_sets = true;
    bool answers_after_the_write = false;
    // Larger than the ten batches the test will play, so by default the terminal does not go
    // silent.
    std::size_t batches_answered = 99;
    std::map<std::string, Rgb16> colours{
        {"4;1", {0xCDCD, 0, 0}}, {"10", {0, 0, 0}}, {"11", {0xFFFF, 0xFFFF, 0xFFFF}}};
    // Copied from colours, so it must be declared after it. It is what a reset returns to and what
    // the test compares with at the end.
    std::map<std::string, Rgb16> defaults = colours;
    std::size_t batches = 0;

    // Gives the colour as it is at the moment of the call, which is why the time of calling
    // matters in apply(). The code must be one of the modelled colours, as at() throws otherwise.
    std::string reply(const std::string& code) const {
        return "\x1b]" + code + ";" + colour_text(colours.at(code)) + "\x1b\\";
    }

    std::string answer(const std::string& batch) {
        // A silent terminal still obeys: the batch is applied and only the answer is dropped. Sets
        // sent after the silence began therefore change colours, and the test can see whether they
        // were put back.
        if (batches++ >= batches_answered) {
            apply(batch, nullptr);
            return {};
        }
        std::string out;
        apply(batch, &out);
        return out;
    }

    // Answers keep their order; a late one gives the colour as it is after
    // the whole write.
    void apply(const std::string& batch, std::string* out) {
        // The two lists run in parallel. A late colour is held as its code and turned into bytes
        // only at the end, so a batch that sets 4;1, asks for it and sets it back is answered with
        // the colour set back, as if the set had done nothing.
        std::vector<std::string> answers; // a colour code, or the bytes
        std::vector<bool> is_colour;
        for (const Token& q : questions_of(batch)) {
            if (q.kind == Token::Kind::csi) {
                // The check for a lone > comes before the check for c, since DA2 ends in c as
                // well. Other CSI questions get an empty answer, which keeps the lists in step and
                // adds no bytes.
                answers.emplace_back(q.byte == 'n'     ? "\x1b[1;1R"
                                     : q.params == ">" ? "\x1b[>41;379;0c"
                                     : q.byte == 'c'   ? "\x1b[?62c"
                                                       : "");
                is_colour.push_back(false);
                continue;
            }
            if (q.kind != Token::Kind::osc) {
                continue;
            }
            const std::string& p = q.params;
            if (p.ends_with(";?")) {
                const std::string code = p.substr(0, p.size() - 2);
                // A colour outside the three modelled ones gets no answer, so the probe must cope
                // with a palette of which only entry 1 is reported.
                if (colours.contains(code)) {
                    answers.push_back(answers_after_the_write ? code : reply(code));
                    is_colour.push_back(answers_after_the_write);
                }
            } else if (const std::size_t rgb = p.find(";rgb:"); rgb != std::string::npos) {
                if (takes_sets) {
                    colours[p.substr(0, rgb)] = *parse_colour_text(p.substr(rgb + 1));
                }
            } else {
                const std::string code = p.starts_with("104;") ? "4;" + p.substr(4) : p.substr(1);
                // A reset works even where sets are ignored; it then changes nothing, as the
                // colour is still the default.
                colours[code] = defaults[code];
            }
        }
        // Without an output string the loop does not run, so the batch has its effect and nothing
        // is formatted.
        for (std::size_t i = 0; out != nullptr && i < answers.size(); ++i) {
            *out += is_colour[i] ? reply(answers[i]) : answers[i];
        }
    }
};

struct ModelCase {
    const char* name;
    ModelTerminal terminal;
    Seen set;
};

class ModelTerminals : public testing::TestWithParam<ModelCase> {};

TEST_P(ModelTerminals, SetsAreSeenAndEveryColourIsPutBack) {
    // A copy, because answering changes the model's colours and its count of batches while the
    // parameter is constant.
    ModelTerminal terminal = GetParam().terminal;
    CapabilityProbe probe(TerminalEnvironment{}, PaletteProtocol::osc);
    InputDecoder decoder;
    decoder.set_cursor_report_expected(true);
    Nanos now{0};
    std::vector<std::string> to_answer{probe.start(now)};
    // The list grows as the probe sends more. The limit of ten ends the test if the probe should
    // keep on asking.
    for (std::size_t i = 0; i < to_answer.size() && i < 10; ++i) {
        const std::string bytes = terminal.answer(to_answer[i]);
        std::vector<InputEvent> events;
        decoder.feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                     now, events);
        for (const InputEvent& e : events) {
            // No key is typed in this test, so each event must be a reply; a reply decoded as a
            // keystroke makes std::get throw and the test fail.
            probe.take(std::get<Reply>(e), now);
            if (std::string more = probe.next(); !more.empty()) {
                to_answer.push_back(std::move(more));
            }
        }
        now += 10ms;
    }
    // A terminal gone silent holds nothing up: the front end gives up.
    probe.give_up(now);
    // Giving up may leave one more batch to send, and it has to reach the terminal before the
    // colours are compared. The model applies it even when it has gone silent.
    terminal.answer(probe.next());
    EXPECT_EQ(terminal.colours, terminal.defaults) << "a colour left changed";
    // What the exit path sends on top changes nothing either.
    terminal.answer(probe.restore_bytes());
    EXPECT_EQ(terminal.colours, terminal.defaults) << "the probe's restore changed a colour";
    for (const ColourControl& control : probe.capabilities().control) {
        EXPECT_EQ(seen(control.set_takes_effect), GetParam().set);
    }
}

// The numbers of batches answered show where the verdict falls. With two answered no read-back
// came, so it is absent. A terminal that answers late looks after three as if it ignored the set,
// thus no; the fourth batch corrects this to yes.
INSTANTIATE_TEST_SUITE_P(
    Table, ModelTerminals,
    testing::Values(ModelCase{"answers_at_once", {}, yes},
                    ModelCase{"answers_after_the_write", {true, true}, yes},
                    ModelCase{"ignores_sets", {false}, no},
                    ModelCase{"ignores_sets_answers_late", {false, true}, no},
                    ModelCase{"silent_after_the_first_answers", {true, false, 2}, absent},
                    ModelCase{"late_and_silent_before_the_read_back", {true, true, 3}, no},
                    ModelCase{"late_and_silent_after_the_read_back", {true, true, 4}, yes}),
    [](const testing::TestParamInfo<ModelCase>& param_info) { return param_info.param.name; });

TEST(SilentTerminal, CostsNothingAndChangesNothing) {
    CapabilityProbe probe(TerminalEnvironment{}, PaletteProtocol::osc);
    const std::string first = probe.start(Nanos(0));
    // DA1 goes last because answers come in order: once its answer is there, whatever was not
    // answered before it can be settled as absent.
    EXPECT_TRUE(first.ends_with("\x1b[c")) << "DA1 ends the batch";
    EXPECT_TRUE(probe.outstanding());
    EXPECT_TRUE(probe.cursor_report_outstanding());
    EXPECT_EQ(probe.next(), "") << "nothing more before the first DA1";
    probe.give_up(Nanos(1ms));
    EXPECT_FALSE(probe.outstanding());
    // Giving up settles the facts but does not end the watch for the cursor report, which may
    // still be under way and could be read as a key.
    EXPECT_TRUE(probe.cursor_report_outstanding()) << "a late report is still not a key";
    EXPECT_EQ(probe.capabilities().background.knowledge(), Knowledge::absent);
    EXPECT_EQ(probe.restore_bytes(), "");
    EXPECT_EQ(colours_left(first), (std::map<std::string, std::string>{}));
    // The answers come after all: taken, but nothing more is asked; a
    // colour that was never asked is no answer (it was typed).
    probe.take(ColourReply{ColourReply::background, {0xFFFF, 0xFFFF, 0xFFFF}, StringEnd::st},
               Nanos(1s));
    probe.take(SecondaryAttributesReply{41, 379, 0}, Nanos(1s));
    probe.take(PrimaryAttributesReply{}, Nanos(1s));
    EXPECT_EQ(probe.next(), "");
    EXPECT_TRUE(probe.capabilities().secondary.known());
    EXPECT_FALSE(probe.capabilities().background.known());
    // The time runs from start() at 0 to the DA1 answer at 1 s; giving up at 1 ms does not cut it
    // short.
    EXPECT_EQ(probe.round_trip(), Nanos(1s));
}

// A colour probe whose read-backs never come: its batch has already put the
// colours back, and what it would send on an emergency is the same sets.
TEST(ColourProbe, ReadBacksThatNeverComeLeaveNothingChanged) {
    CapabilityProbe probe(TerminalEnvironment{}, PaletteProtocol::osc);
    probe.start(Nanos(0));
    // The DA2 answer names the terminal, and only then may its colours be asked for; without it
    // the next batch would hold no colour questions.
    probe.take(SecondaryAttributesReply{41, 379, 0}, Nanos(1ms));
    probe.take(PrimaryAttributesReply{}, Nanos(1ms));
    EXPECT_NE(probe.next().find("\x1b]4;1;?"), std::string::npos) << "xterm is asked its colours";
    // Only entry 1 is answered before DA1 closes the batch, so the batch that follows may change
    // entry 1 alone. The comparison with a map of one element checks just that.
    probe.take(ColourReply{1, {0xCDCD, 0, 0}, StringEnd::st}, Nanos(1ms));
    probe.take(PrimaryAttributesReply{}, Nanos(1ms));
    const std::string second = probe.next();
    EXPECT_EQ(colours_left(second),
              (std::map<std::string, std::string>{{"4;1", "rgb:cdcd/0000/0000"}}));
    // Until the read-backs are in, the probe keeps the set that restores the reported colour ready
    // for a sudden exit. Sending it twice does no harm, as it gives the same colour again.
    EXPECT_EQ(probe.restore_bytes(), "\x1b]4;1;rgb:cdcd/0000/0000\x1b\\");
    EXPECT_TRUE(probe.outstanding());
    probe.give_up(Nanos(1ms));
    EXPECT_EQ(probe.capabilities().control_of(ColourKind::palette).set_takes_effect.knowledge(),
              Knowledge::absent);
    EXPECT_EQ(probe.capabilities().colours_to_fade(), UserColours{})
        << "a colour not seen to change is not faded";
    // A read-back that comes after all is still a read-back, not the colour.
    probe.take(ColourReply{1, {0xBDBD, 0x1010, 0x1010}, StringEnd::st}, Nanos(2s));
    // The late 0xBDBD differs from the reported 0xCDCD, which proves that the set worked. It must
    // not replace the reported colour, or a later restore would put back the probe's test colour.
    EXPECT_EQ(probe.capabilities().palette[1].value()->colour, (Rgb16{0xCDCD, 0, 0}));
    EXPECT_EQ(probe.capabilities().control_of(ColourKind::palette).set_takes_effect.value(), true);
    // The closing DA1 shows that the terminal has read the whole batch, including the sets that
    // put the colours back, so nothing is left to restore.
    probe.take(PrimaryAttributesReply{}, Nanos(2s));
    EXPECT_EQ(probe.restore_bytes(), "");
}

TEST(ColourProbe, GivenUpBeforeTheSecondBatchIsSentNothingIsSent) {
    CapabilityProbe probe(TerminalEnvironment{}, PaletteProtocol::osc);
    probe.start(Nanos(0));
    probe.take(ColourReply{ColourReply::foreground, {0, 0, 0}, StringEnd::st}, Nanos(1ms));
    probe.take(PrimaryAttributesReply{}, Nanos(1ms));
    // Falls between the answer that closed the batch and the call of next(). No colour has been
    // changed yet, so the probe must neither send a further batch nor offer bytes to restore.
    probe.give_up(Nanos(1ms));
    EXPECT_EQ(probe.next(), "");
    EXPECT_EQ(probe.restore_bytes(), "");
    EXPECT_TRUE(probe.finished());
}

TEST(LinuxConsole, IsAskedNoColours) {
    // The protocol is given by the caller and is enough here: the environment carries no console
    // palette, so the identity alone would not tell.
    CapabilityProbe probe(TerminalEnvironment{"linux", "", false, false, {}},
                          PaletteProtocol::linux_console);
    const std::string first = probe.start(Nanos(0));
    EXPECT_EQ(first.find("\x1b]"), std::string::npos) << "it prints what follows an unknown OSC";
    probe.take(CursorPositionReply{5, 1}, Nanos(1ms));
    probe.take(PrimaryAttributesReply{}, Nanos(1ms));
    EXPECT_EQ(probe.next(), "");
    EXPECT_TRUE(probe.finished());
    // Colours that will not be asked for are settled as absent, not left pending, so nothing goes
    // on waiting for them.
    EXPECT_EQ(probe.capabilities().palette[0].knowledge(), Knowledge::absent);
}

} // namespace
} // namespace terminal

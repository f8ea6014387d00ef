// The modes the show takes its terminal in and gives back, on a
// pseudo-terminal of the test's own.
#include "terminal_os/tty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace terminal {
namespace {

struct Pty {
    Pty() { EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0); }
    ~Pty() {
        ::close(master);
        ::close(slave);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    termios modes() const {
        termios now{};
        EXPECT_EQ(::tcgetattr(slave, &now), 0);
        return now;
    }
    int master = -1;
    int slave = -1;
};

TEST(Tty, TakesModesInWhichEveryKeyComesAsTypedAndGivesTheUsersBack) {
    Pty pty;
    // A shell's modes: lines, echo, signals, flow control, CR to NL.
    termios user = pty.modes();
    user.c_iflag |= ICRNL | IXON;
    user.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    user.c_lflag &= static_cast<tcflag_t>(~NOFLSH);
    user.c_cc[VINTR] = 0x03;
    ASSERT_EQ(::tcsetattr(pty.slave, TCSANOW, &user), 0);

    std::optional<Tty> tty = Tty::of(pty.slave);
    ASSERT_TRUE(tty);
    tty->take();
    const termios taken = pty.modes();
    EXPECT_EQ(taken.c_iflag & (ICRNL | INLCR | IGNCR | IXON | ISTRIP), 0u)
        << "Enter as CR, Ctrl-S and Ctrl-Q as keys";
    EXPECT_EQ(taken.c_lflag & (ICANON | ECHO | ECHONL | IEXTEN), 0u)
        << "every key at once, not echoed, Ctrl-V and Ctrl-O as keys";
    EXPECT_NE(taken.c_lflag & ISIG, 0u) << "the suspend and quit keys stop and quit";
    EXPECT_NE(taken.c_lflag & NOFLSH, 0u) << "a signal key throws nothing away";
    EXPECT_EQ(taken.c_cc[VINTR], _POSIX_VDISABLE) << "Ctrl-C comes as a byte";
    EXPECT_EQ(taken.c_cc[VMIN], 1);
    EXPECT_EQ(taken.c_cc[VTIME], 0);

    tty->give_back();
    const termios back = pty.modes();
    EXPECT_EQ(back.c_iflag, user.c_iflag);
    EXPECT_EQ(back.c_oflag, user.c_oflag);
    EXPECT_EQ(back.c_lflag, user.c_lflag);
    EXPECT_EQ(back.c_cc[VINTR], user.c_cc[VINTR]);
    EXPECT_EQ(back.c_cc[VMIN], user.c_cc[VMIN]);
}

// The console's colours are read only from a virtual console: a
// pseudo-terminal (an xterm's, ssh's) and a file are none, whatever
// /dev/fb0 holds. The console itself is played in QEMU
// (tools/linux_console).
TEST(ConsolePalette, NoneButOnAVirtualConsole) {
    const Pty pty;
    EXPECT_FALSE(read_console_palette(pty.slave).has_value());
    EXPECT_FALSE(read_shown_console_palette(pty.slave).has_value());
    EXPECT_FALSE(read_shown_console_palette(pty.master).has_value());
    const UniqueFd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(read_shown_console_palette(file.get()).has_value());
    EXPECT_FALSE(read_shown_console_palette(-1).has_value());
}

} // namespace
} // namespace terminal

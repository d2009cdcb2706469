/*
 * Stands in for sound cards with ordinary files and FIFOs. An AlsaCards object writes the
 * configuration and exports its own directory, after which playback ends up in .out files and
 * capture comes from an .in file or FIFO. For paced capture, the descriptor from capture_fifo goes
 * to a FifoFeeder, whose thread writes it period by period. AlsaCards owns that descriptor, so the
 * feeder must finish first.
 */
#include "alsa_conf.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <fstream>
#include <sstream>

namespace ysp_test {

namespace {

/* alsa-lib's own configuration is gone once ALSA_CONFIG_PATH is set, so the
 * null slave is defined inline: the name "null" means nothing here. */
const char conf_text[] = R"(pcm.hw {
	@args [ CARD DEV SUBDEV ]
	@args.CARD { type string }
	@args.DEV { type integer }
	@args.SUBDEV { type integer default -1 }
	type file
	slave.pcm { type null }
	format raw
	file {
		@func concat
		strings [ { @func getenv vars [ YSP_ALSA_DIR ] default "/nonexistent" } "/card" $CARD "-" $DEV ".out" ]
	}
	infile {
		@func concat
		strings [ { @func getenv vars [ YSP_ALSA_DIR ] default "/nonexistent" } "/card" $CARD "-" $DEV ".in" ]
	}
}
)";

// Must build the same names as conf_text does: card 1, device 0 and ".out" give dir/card1-0.out.
std::string card_file(const std::string &dir, int card, int device, const char *ext)
{
    return dir + "/card" + std::to_string(card) + "-" + std::to_string(device) + ext;
}

} // namespace

int alsa_conf_write(const char *path)
{
    // The process id keeps parallel writers off each other's temporary file, and staying beside
    // path keeps the rename within one directory. The inner scope closes the stream, flushing it,
    // before the rename.
    std::string tmp = std::string(path) + "." + std::to_string(getpid());
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!(f << conf_text))
            return -1;
    }
    return rename(tmp.c_str(), path) == 0 ? 0 : -1;
}

AlsaCards::AlsaCards()
{
    const char *conf = getenv("ALSA_CONFIG_PATH");
    ok_ = conf && alsa_conf_write(conf) == 0 && setenv("YSP_ALSA_DIR", dir_.path.c_str(), 1) == 0;
}

std::string AlsaCards::out_path(int card, int device) const { return card_file(dir_.path, card, device, ".out"); }

std::string AlsaCards::in_path(int card, int device) const { return card_file(dir_.path, card, device, ".in"); }

std::string AlsaCards::played(int card, int device) const
{
    std::ifstream f(out_path(card, device), std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool AlsaCards::set_capture(int card, int device, const std::string &bytes) const
{
    std::ofstream f(in_path(card, device), std::ios::binary | std::ios::trunc);
    return bool(f << bytes);
}

int AlsaCards::capture_fifo(int card, int device)
{
    const std::string path = in_path(card, device);
    // A file left by set_capture would make mkfifo fail, so it goes first.
    unlink(path.c_str());
    if (mkfifo(path.c_str(), 0600) != 0)
        return -1;
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0)
        fifos_.push_back(fd);
    return fd;
}

AlsaCards::~AlsaCards()
{
    for (int fd : fifos_)
        close(fd);
}

FifoFeeder::FifoFeeder(int fd, std::string bytes, size_t period_bytes, double period_ms, double speed)
    : fd_(fd), bytes_(std::move(bytes)), period_(period_bytes), period_ms_(period_ms), speed_(speed)
{
    // Started in the body, once every member run() reads is initialised.
    thread_ = std::thread([this] { run(); });
}

FifoFeeder::~FifoFeeder()
{
    join();
}

bool FifoFeeder::join()
{
    // ok_ is a plain bool written by the thread, so it is read only after the join. A second call
    // skips the join and returns the same result.
    if (thread_.joinable())
        thread_.join();
    return ok_;
}

void FifoFeeder::run()
{
    using clock = std::chrono::steady_clock;
    const int capacity = fcntl(fd_, F_GETPIPE_SZ);
    // Also catches a failed fcntl (-1). A zero period would never advance the loop below.
    if (capacity < (int)period_ || period_ == 0) {
        ok_ = false;
        return;
    }
    const auto start = clock::now();
    // A trailing part of a period is dropped without failing: 1000 bytes in periods of 320 make
    // three writes and leave 40 unsent. Deadlines count from start, so a late write does not delay
    // later ones; at speed 2 with 10 ms periods, period 10 is due at 50 ms.
    for (size_t off = 0, n = 0; off + period_ <= bytes_.size(); off += period_, n++) {
        if (speed_ > 0)
            std::this_thread::sleep_until(
                start + std::chrono::duration<double, std::milli>(n * period_ms_ / speed_));
        /* A reader that stopped taking periods ends the feed, not the test. */
        const auto give_up = clock::now() + std::chrono::seconds(30);
        for (int queued = 0; ioctl(fd_, FIONREAD, &queued) == 0 && capacity - queued < (int)period_;) {
            if (clock::now() > give_up) {
                ok_ = false;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (write(fd_, bytes_.data() + off, period_) != (ssize_t)period_) {
            ok_ = false;
            return;
        }
    }
}

} // namespace ysp_test

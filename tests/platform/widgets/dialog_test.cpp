// The file dialog over folders whose entries cannot be read: /proc, a FIFO
// and a character device, and files whose reads never answer (behind a FUSE
// file system of the test's own). The window keeps answering while it lists
// them, and Escape closes the dialog; as root and as an unprivileged user.

#include "platform/widgets/Dialogs.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/Sanitizers.h"

#define FUSE_USE_VERSION 34
#include <fuse_lowlevel.h>

#include <QAbstractItemView>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The longest the window's thread took to answer: a thread posts a call to it
// every 5 ms and waits for the answer before posting the next. A window that
// stays frozen is rescued once (the rescue makes the blocked read return) so
// that the test can fail with the stall it saw (every second while it lasts); if
// even that does not help, the process ends with a message instead of hanging.
class ResponseProbe {
public:
    explicit ResponseProbe(std::function<void()> rescue) : m_rescue(std::move(rescue))
    {
        m_thread = std::thread([this] { run(); });
    }
    ~ResponseProbe()
    {
        m_stop = true;
        m_thread.join();
    }
    // Starts a measurement: the longest answer from now on.
    void restart() { m_longest = 0; }
    double longestMs() const { return m_longest; }

private:
    void run()
    {
        while (!m_stop) {
            int rescues = 0;
            const Clock::time_point sent = Clock::now();
            auto answered = std::make_shared<std::atomic<bool>>(false);
            QMetaObject::invokeMethod(&m_receiver, [answered] { *answered = true; }, Qt::QueuedConnection);
            while (!*answered && !m_stop) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                const double waited = msSince(sent);
                m_longest = std::max(m_longest.load(), waited);
                if (waited > 1000 * (rescues + 1) && m_rescue) {
                    ++rescues;
                    m_rescue();
                }
                if (waited > 20000) {
                    std::fprintf(stderr, "the window's thread has not answered for 20 s; giving up\n");
                    std::_Exit(3);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    QObject m_receiver;   // lives on the window's thread
    std::function<void()> m_rescue;
    std::atomic<bool> m_stop{false};
    std::atomic<double> m_longest{0};
    std::thread m_thread;
};

// A FUSE file system of three files whose reads never answer until released;
// everything else (listing, attributes, opening) answers at once.
class StallingFileSystem {
public:
    static constexpr const char* kNames[] = {"stalled.mp3", "stalled.wav", "stalled"};

    explicit StallingFileSystem(const std::string& mountPoint) : m_mountPoint(mountPoint)
    {
        std::vector<const char*> argv = {"plejer-test-fs", "-o", "allow_other"};
        fuse_args args = FUSE_ARGS_INIT(int(argv.size()), const_cast<char**>(argv.data()));
        static const fuse_lowlevel_ops ops = makeOps();
        m_session = fuse_session_new(&args, &ops, sizeof ops, this);
        fuse_opt_free_args(&args);
        if (!m_session)
            return;
        if (fuse_session_mount(m_session, mountPoint.c_str()) != 0) {
            fuse_session_destroy(m_session);
            m_session = nullptr;
            return;
        }
        m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        m_loop = std::thread([this] { serve(); });
    }
    ~StallingFileSystem()
    {
        if (!m_session)
            return;
        {
            std::lock_guard lock(m_mutex);
            m_released = true;
        }
        release();
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(m_wake, &one, sizeof one);
        m_loop.join();
        fuse_session_unmount(m_session);
        fuse_session_destroy(m_session);
        ::close(m_wake);
    }
    bool mounted() const { return m_session != nullptr; }
    int readsAsked() const { return m_readsAsked; }

    // Answers the reads that wait with an I/O error; later ones wait again.
    void release()
    {
        std::lock_guard lock(m_mutex);
        for (fuse_req_t req : m_pending)
            fuse_reply_err(req, EIO);
        m_pending.clear();
    }

private:
    static StallingFileSystem* self(fuse_req_t req) { return static_cast<StallingFileSystem*>(fuse_req_userdata(req)); }

    static struct stat attributes(fuse_ino_t ino)
    {
        struct stat st = {};
        st.st_ino = ino;
        if (ino == FUSE_ROOT_ID) {
            st.st_mode = S_IFDIR | 0755;
            st.st_nlink = 2;
        } else {
            st.st_mode = S_IFREG | 0444;
            st.st_nlink = 1;
            st.st_size = 1 << 20;
        }
        return st;
    }

    static fuse_lowlevel_ops makeOps()
    {
        fuse_lowlevel_ops ops = {};
        ops.lookup = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
            for (size_t i = 0; i < std::size(kNames); ++i) {
                if (parent == FUSE_ROOT_ID && std::strcmp(name, kNames[i]) == 0) {
                    fuse_entry_param e = {};
                    e.ino = FUSE_ROOT_ID + 1 + i;
                    e.attr = attributes(e.ino);
                    e.attr_timeout = e.entry_timeout = 60;
                    fuse_reply_entry(req, &e);
                    return;
                }
            }
            fuse_reply_err(req, ENOENT);
        };
        ops.getattr = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
            const struct stat st = attributes(ino);
            fuse_reply_attr(req, &st, 60);
        };
        ops.readdir = [](fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
            if (ino != FUSE_ROOT_ID) {
                fuse_reply_err(req, ENOTDIR);
                return;
            }
            std::vector<char> buf(size);
            size_t used = 0;
            std::vector<std::pair<std::string, fuse_ino_t>> entries = {{".", FUSE_ROOT_ID}, {"..", FUSE_ROOT_ID}};
            for (size_t i = 0; i < std::size(kNames); ++i)
                entries.emplace_back(kNames[i], FUSE_ROOT_ID + 1 + i);
            for (size_t i = size_t(off); i < entries.size(); ++i) {
                const struct stat st = attributes(entries[i].second);
                const size_t need = fuse_add_direntry(req, buf.data() + used, size - used, entries[i].first.c_str(), &st, off_t(i + 1));
                if (need > size - used)
                    break;
                used += need;
            }
            fuse_reply_buf(req, buf.data(), used);
        };
        ops.open = [](fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
            fi->direct_io = 1;
            fuse_reply_open(req, fi);
        };
        ops.read = [](fuse_req_t req, fuse_ino_t, size_t, off_t, fuse_file_info*) {
            StallingFileSystem* fs = self(req);
            std::lock_guard lock(fs->m_mutex);
            ++fs->m_readsAsked;
            if (fs->m_released)
                fuse_reply_err(req, EIO);
            else
                fs->m_pending.push_back(req);
        };
        ops.release = [](fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); };
        return ops;
    }

    void serve()
    {
        fuse_buf buf = {};
        pollfd fds[2] = {{fuse_session_fd(m_session), POLLIN, 0}, {m_wake, POLLIN, 0}};
        while (!fuse_session_exited(m_session)) {
            if (::poll(fds, 2, 1000) < 0 && errno != EINTR)
                break;
            if (fds[1].revents)
                break;
            if (!(fds[0].revents & POLLIN))
                continue;
            const int n = fuse_session_receive_buf(m_session, &buf);
            if (n == -EINTR || n == -EAGAIN)
                continue;
            if (n <= 0)
                break;
            fuse_session_process_buf(m_session, &buf);
        }
        std::free(buf.mem);
    }

    std::string m_mountPoint;
    fuse_session* m_session = nullptr;
    int m_wake = -1;
    std::thread m_loop;
    std::mutex m_mutex;
    std::vector<fuse_req_t> m_pending;
    bool m_released = false;   // from the end on, reads fail at once
    std::atomic<int> m_readsAsked{0};
};

// A folder the test makes and removes, readable by every user.
struct SharedFolder {
    SharedFolder()
    {
        char pattern[] = "/tmp/plejer-dialog-XXXXXX";
        path = ::mkdtemp(pattern);
        ::chmod(path.c_str(), 0755);
    }
    ~SharedFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

// One folder to point the dialog at, and what makes a read blocked in it return.
struct Target {
    std::string what;
    std::string folder;
    std::function<void()> rescue;
};

const char* kFilter = "Mp3 Files|*.mp3|Wave Files|*.wav;*.wave";
// The longest the window may take to answer while the dialog lists a
// folder; under the sanitizers, where everything on the window's thread runs
// two to three times slower, 250 ms (the faults this guards froze it for a
// second and more, or for good).
constexpr double kAnswerMs = testing_support::kSanitized ? 250 : 100;

// Types `folder` into the dialog's name field as a user does (which opens
// it), lets it list, shows the detailed view with its type column, types
// the start of a name for the completer, then presses Escape until the
// dialog closes. Returns an empty text when the window answered within
// kAnswerMs throughout and Escape closed the dialog, else what went wrong.
std::string browse(const Target& target)
{
    testing_support::app();
    ResponseProbe probe(target.rescue);
    TOpenDialog dialog;
    dialog.setFilter(QString::fromLatin1(kFilter));

    std::string failure;
    double shownAt = 0;
    bool driven = false;
    const Clock::time_point start = Clock::now();
    double stall = 0;
    double escapeToClose = -1;
    Clock::time_point escaped;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!d || driven)
            return;
        driven = true;
        poll.stop();
        shownAt = msSince(start);
        probe.restart();
        auto* edit = d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        auto* view = d->findChild<QAbstractItemView*>(QStringLiteral("listView"));
        if (!edit || !view) {
            failure = "the dialog has no name field or list";
            d->reject();
            return;
        }
        edit->setFocus();
        QTest::keyClicks(edit, QString::fromStdString(target.folder) + QLatin1Char('/'));
        QTest::keyClick(edit, Qt::Key_Return);
        testing_support::waitFor([&] {
            return view->model() && view->model()->rowCount(view->rootIndex()) > 0;
        }, 2000);
        if (auto* details = d->findChild<QToolButton*>(QStringLiteral("detailModeButton")))
            details->click();
        testing_support::pump(300);
        QTest::keyClicks(edit, QStringLiteral("s"));
        testing_support::pump(300);
        stall = probe.longestMs();
        escaped = Clock::now();
        for (int i = 0; i < 5 && d->isVisible(); ++i) {
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : d, Qt::Key_Escape);
            testing_support::pump(20);
        }
        if (d->isVisible()) {
            failure = "Escape did not close the dialog";
            d->reject();
        } else {
            escapeToClose = msSince(escaped);
        }
    });
    QTimer giveUp;
    giveUp.setSingleShot(true);
    QObject::connect(&giveUp, &QTimer::timeout, [&] {
        if (QWidget* w = QApplication::activeModalWidget()) {
            failure = "the dialog was still open after 20 s";
            w->close();
        }
    });
    giveUp.start(20000);
    poll.start();
    const bool chosen = dialog.Execute();
    const double total = msSince(start);
    std::string result;
    if (!driven)
        result = "no dialog appeared; ";
    if (!failure.empty())
        result += failure + "; ";
    if (chosen)
        result += "Escape chose a file; ";
    if (stall > kAnswerMs)
        result += "the window did not answer for " + std::to_string(int(stall)) + " ms; ";
    std::fprintf(stderr, "%s (uid %d): shown after %.0f ms, longest answer %.1f ms, Escape to closed %.1f ms, %.0f ms in all\n",
                 target.what.c_str(), int(::geteuid()), shownAt, stall, escapeToClose, total);
    return result;
}

// The folders, made by root. The FIFO and the device sit beside ordinary
// names so that both filters list them.
struct Folders {
    Folders()
    {
        const std::string special = specialFolder.path;
        for (const char* name : {"pipe.mp3", "pipe"})
            ::mkfifo((special + "/" + name).c_str(), 0666);
        fifo = special + "/pipe.mp3";
        // The kernel's log as a device: a read waits for the next message.
        for (const char* name : {"log.mp3", "log.wav"}) {
            const std::string node = special + "/" + name;
            if (::mknod(node.c_str(), S_IFCHR | 0644, makedev(1, 11)) != 0)
                std::filesystem::create_symlink("/dev/kmsg", node);
        }
        std::FILE* f = std::fopen((special + "/song.mp3").c_str(), "w");
        if (f)
            std::fclose(f);

        fs = std::make_unique<StallingFileSystem>(stalledFolder.path);
        if (!fs->mounted()) {
            // No FUSE here: a FIFO whose writer never writes is a file whose reads block.
            std::fprintf(stderr, "FUSE cannot mount here; the stalled files are FIFOs held open\n");
            fs.reset();
            for (const char* name : StallingFileSystem::kNames) {
                const std::string path = stalledFolder.path + "/" + name;
                ::mkfifo(path.c_str(), 0666);
                heldOpen.push_back(::open(path.c_str(), O_RDWR | O_CLOEXEC));
            }
        }
    }
    ~Folders()
    {
        fs.reset();
        for (int fd : heldOpen)
            ::close(fd);
    }

    std::vector<Target> targets() const
    {
        const std::string fifoPath = fifo;
        const std::vector<int> held = heldOpen;
        StallingFileSystem* stalled = fs.get();
        return {
            {"a FIFO and a character device", specialFolder.path, [fifoPath] {
                 // An opener of the FIFO waits for a writer: be one.
                 const int fd = ::open(fifoPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                 if (fd >= 0)
                     ::close(fd);
             }},
            {"files whose reads never answer", stalledFolder.path, [stalled, held] {
                 if (stalled)
                     stalled->release();
                 for (int fd : held)
                     [[maybe_unused]] ssize_t n = ::write(fd, "x", 1);
             }},
            // Nothing makes a read of /proc/kmsg return but the kernel's next
            // message: a window blocked there is only given up on.
            {"/proc", "/proc", nullptr},
        };
    }

    SharedFolder specialFolder;
    SharedFolder stalledFolder;
    std::string fifo;
    std::unique_ptr<StallingFileSystem> fs;
    std::vector<int> heldOpen;
};

constexpr const char* kChildFolders = "PLEJER_TEST_BROWSE";   // "what\tfolder\n..." for the child
constexpr uid_t kNobody = 65534;

// Runs this test again in a child that has dropped to an unprivileged user,
// on the folders given; returns its exit status and output.
std::pair<int, std::string> browseAsNobody(const std::vector<Target>& targets)
{
    std::string spec;
    for (const Target& t : targets)
        spec += t.what + '\t' + t.folder + '\n';
    SharedFolder home;
    ::chown(home.path.c_str(), kNobody, kNobody);
    const std::string log = home.path + "/output";
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const std::string filter = std::string("--gtest_filter=") + ::testing::UnitTest::GetInstance()->current_test_suite()->name()
                               + "." + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::setenv(kChildFolders, spec.c_str(), 1);
        ::setenv("HOME", home.path.c_str(), 1);
        ::unsetenv("XDG_RUNTIME_DIR");
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            std::perror("dropping to nobody");
            std::_Exit(126);
        }
        ::execl("/proc/self/exe", "dialog_test", filter.c_str(), static_cast<char*>(nullptr));
        std::perror("exec");
        std::_Exit(127);
    }
    ::close(out);
    int status = -1;
    for (int waited = 0; waited < 120000; waited += 10) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            break;
        if (waited + 10 >= 120000) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string text;
    if (std::FILE* f = std::fopen(log.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            text.append(buffer, n);
        std::fclose(f);
    }
    return {status, text};
}

TEST(HostileFolders, TheWindowAnswersWithin100msWhileTheDialogListsThemAndEscapeClosesIt)
{
    if (const char* spec = std::getenv(kChildFolders)) {
        // The unprivileged child: browse what the parent made.
        ASSERT_NE(::geteuid(), 0u);
        std::string rest = spec;
        while (!rest.empty()) {
            const size_t tab = rest.find('\t');
            const size_t end = rest.find('\n');
            const Target t{rest.substr(0, tab), rest.substr(tab + 1, end - tab - 1), nullptr};
            EXPECT_EQ(browse(t), "") << t.what;
            rest.erase(0, end + 1);
        }
        return;
    }
    Folders folders;
    const std::vector<Target> targets = folders.targets();
    for (const Target& t : targets)
        EXPECT_EQ(browse(t), "") << t.what << " as uid " << ::geteuid();
    if (folders.fs) {
        EXPECT_EQ(folders.fs->readsAsked(), 0) << "the dialog read a listed file";
    }
    if (::geteuid() != 0)
        GTEST_SKIP() << "the run as another user needs root";

    const auto [status, output] = browseAsNobody(targets);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "as nobody, status " << status << ":\n" << output;
    std::fprintf(stderr, "%s", output.c_str());
    if (folders.fs) {
        EXPECT_EQ(folders.fs->readsAsked(), 0) << "the dialog read a listed file";
    }
}

} // namespace

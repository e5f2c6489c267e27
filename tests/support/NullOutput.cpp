#include "tests/support/NullOutput.h"
#include "platform/media/format/EMCIDeviceError.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <utility>

std::vector<float> NullOutput::Control::takeRendered()
{
    std::lock_guard lock(m_mutex);
    // Leaves the store empty, so successive calls return successive stretches of the recording.
    return std::exchange(m_rendered, {});
}

void NullOutput::Control::appendRendered(const float* samples, size_t count)
{
    std::lock_guard lock(m_mutex);
    m_rendered.insert(m_rendered.end(), samples, samples + count);
}

// The output thread "plays" one period at a time. Commands from the UI thread
// change `state` under the mutex and wait for the thread to acknowledge.
struct NullOutput::Impl {
    enum class State { Idle, Playing, Dropping, Quit };

    std::shared_ptr<Control> control;
    AudioFormat format;
    SampleSource* source = nullptr;
    OutputListener* listener = nullptr;

    std::mutex mutex;
    std::condition_variable changed;
    State state = State::Idle;
    bool lost = false;
    std::atomic<int64_t> played{0};
    std::thread thread;

    void run();
    int64_t render(std::vector<float>& buffer, int64_t frames, bool fade);
};

int64_t NullOutput::Impl::render(std::vector<float>& buffer, int64_t frames, bool fade)
{
    const int64_t got = source->pull(buffer.data(), frames);
    if (fade) {
        for (int64_t f = 0; f < got; ++f) {
            // Falls in equal steps to 0 on the last frame: got = 4 gives 0.75, 0.5, 0.25, 0. With
            // got = 0 the loop does not run, so nothing divides by zero.
            const float gain = 1.0f - float(f + 1) / float(got);
            for (int c = 0; c < format.channels; ++c)
                buffer[f * format.channels + c] *= gain;
        }
    }
    if (got > 0 && control->record)
        control->appendRendered(buffer.data(), size_t(got) * format.channels);
    // Fade frames count too, so drop() returns a position past the fade.
    played.fetch_add(got);
    return got;
}

void NullOutput::Impl::run()
{
    const int64_t periodFrames = std::max<int64_t>(1, int64_t(format.sampleRate) * kPeriodMs / 1000);
    const int64_t fadeFrames = std::max<int64_t>(1, int64_t(format.sampleRate) * kFadeMs / 1000);
    std::vector<float> buffer(size_t(std::max(periodFrames, fadeFrames)) * format.channels);
    auto next = std::chrono::steady_clock::now();

    std::unique_lock lock(mutex);
    for (;;) {
        if (state == State::Quit)
            return;
        if (state == State::Dropping) {
            if (!lost)
                render(buffer, fadeFrames, true);
            state = State::Idle;
            changed.notify_all();
            continue;
        }
        if (state != State::Playing) {
            changed.wait(lock);
            next = std::chrono::steady_clock::now();
            continue;
        }
        if (control->lose.exchange(false)) {
            lost = true;
            state = State::Idle;
            lock.unlock();
            listener->outputLost(OutputFault::NoServer, "the sound server went away");
            ++control->lost;
            lock.lock();
            continue;
        }
        const bool finishing = control->finish;
        int64_t got = 0;
        if (!control->stall) {
            got = render(buffer, periodFrames, false);
            if (source->exhausted()) {
                if (finishing)
                    control->finish = false;
                state = State::Idle;
                lock.unlock();
                listener->outputDrained();
                ++control->drained;
                lock.lock();
                continue;
            }
        }
        if (finishing) {
            // Unpaced; waits only for the source to catch up.
            next = std::chrono::steady_clock::now();
            if (got == 0)
                changed.wait_for(lock, std::chrono::microseconds(100), [&] { return state != State::Playing; });
            continue;
        }
        next += std::chrono::microseconds(kPeriodMs * 1000 / std::max(1, control->speedup.load()));
        changed.wait_until(lock, next, [&] { return state != State::Playing; });
    }
}

NullOutput::NullOutput(std::shared_ptr<Control> control) : m_impl(std::make_unique<Impl>())
{
    m_impl->control = std::move(control);
}

NullOutput::~NullOutput()
{
    close();
}

void NullOutput::open(const AudioFormat& format, SampleSource& source, OutputListener& listener)
{
    close();
    if (m_impl->control->failOpen)
        throw OutputError(OutputFault::NoServer, "no sound server: Connection refused");
    if (m_impl->control->refuseOpen)
        throw OutputError(OutputFault::Refused, "the sound server refused the stream: Input/Output error");
    if (!playable(format))
        throw OutputError(OutputFault::Unplayable, "the sound output cannot play this format");
    m_impl->format = format;
    m_impl->source = &source;
    m_impl->listener = &listener;
    m_impl->state = Impl::State::Idle;
    m_impl->lost = false;
    m_impl->played = 0;
    m_impl->thread = std::thread([impl = m_impl.get()] { impl->run(); });
    ++m_impl->control->opened;
    ++m_impl->control->live;
}

void NullOutput::start()
{
    std::lock_guard lock(m_impl->mutex);
    if (m_impl->lost)
        throw OutputError(OutputFault::NoServer, "the sound server went away");
    if (m_impl->state == Impl::State::Quit)
        return;
    m_impl->played = 0;
    m_impl->state = Impl::State::Playing;
    m_impl->changed.notify_all();
}

int64_t NullOutput::drop()
{
    std::unique_lock lock(m_impl->mutex);
    if (m_impl->state == Impl::State::Playing) {
        m_impl->state = Impl::State::Dropping;
        m_impl->changed.notify_all();
        // Waiting releases the mutex, so the thread can render the fade and go Idle.
        m_impl->changed.wait(lock, [&] { return m_impl->state != Impl::State::Dropping; });
        ++m_impl->control->dropped;
    }
    return m_impl->played;
}

int64_t NullOutput::playedFrames()
{
    return m_impl->played;
}

// Leaves the thread running; close() or the destructor still joins it.
void NullOutput::abandon() {}

void NullOutput::close()
{
    // Not opened, or closed already: a second close() must not lower `live` again.
    if (!m_impl->thread.joinable())
        return;
    // Must finish before Quit is set, which would overwrite Dropping and lose the fade.
    drop();
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->state = Impl::State::Quit;
        m_impl->changed.notify_all();
    }
    m_impl->thread.join();
    --m_impl->control->live;
}

void NullOutput::setInteractive(bool interactive)
{
    m_impl->control->interactive = interactive ? 1 : 0;
    ++m_impl->control->hints;
}

void NullOutput::prepare()
{
    ++m_impl->control->prepares;
}

OutputFactory nullOutputFactory(std::shared_ptr<NullOutput::Control> control)
{
    return [control] { return std::make_unique<NullOutput>(control); };
}

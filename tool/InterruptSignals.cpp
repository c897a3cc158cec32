#include "InterruptSignals.h"

#include <atomic>
#include <csignal>
#include <iterator>

namespace Velquari::Tool
{
	namespace
	{
		struct Noted
		{
			int signal;
			const char* name;
		};
		constexpr Noted kNoted[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGQUIT, "SIGQUIT"}};

		volatile std::sig_atomic_t g_received = 0;
		std::atomic<unsigned> g_count{0};
		static_assert(std::atomic<unsigned>::is_always_lock_free, "counted in a signal handler");
		bool g_holdAll = false;
		struct sigaction g_previous[std::size(kNoted)]{};

		/// The first one names what the user asked for; those after it (a storm of them) are only counted.
		void note(int signal)
		{
			if (!g_received)
				g_received = signal;
			g_count.fetch_add(1, std::memory_order_relaxed);
		}
	}

	InterruptSignals::InterruptSignals(bool holdAll)
	{
		g_received = 0;
		g_holdAll = holdAll;
		struct sigaction action{};
		action.sa_handler = note;
		// One handler at a time: none comes between the check of the first and its note.
		sigemptyset(&action.sa_mask);
		for (const Noted& noted : kNoted)
			sigaddset(&action.sa_mask, noted.signal);
		// Unless all are held, once only: the next one of the kind ends the process.
		action.sa_flags = holdAll ? SA_RESTART : SA_RESETHAND | SA_RESTART;
		for (std::size_t k = 0; k < std::size(kNoted); ++k)
		{
			sigaction(kNoted[k].signal, &action, &g_previous[k]);
			// A signal ignored before stays ignored (SIGHUP under nohup).
			if (g_previous[k].sa_handler == SIG_IGN)
				sigaction(kNoted[k].signal, &g_previous[k], nullptr);
		}
	}

	InterruptSignals::~InterruptSignals()
	{
		// What was held is the last thing the process does: a signal that comes as it returns must
		// not turn the orderly end into a killed one.
		if (g_holdAll)
			return;
		for (std::size_t k = 0; k < std::size(kNoted); ++k)
			sigaction(kNoted[k].signal, &g_previous[k], nullptr);
	}

	int InterruptSignals::received() const { return g_received; }

	unsigned InterruptSignals::count() { return g_count.load(std::memory_order_relaxed); }

	const char* InterruptSignals::name(int signal)
	{
		for (const Noted& noted : kNoted)
			if (noted.signal == signal)
				return noted.name;
		return "a signal";
	}
}

#include "InterruptSignals.h"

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
		struct sigaction g_previous[std::size(kNoted)]{};

		void note(int signal) { g_received = signal; }
	}

	InterruptSignals::InterruptSignals()
	{
		g_received = 0;
		struct sigaction action{};
		action.sa_handler = note;
		sigemptyset(&action.sa_mask);
		// Once only: the next one of the kind ends the process.
		action.sa_flags = SA_RESETHAND | SA_RESTART;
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
		for (std::size_t k = 0; k < std::size(kNoted); ++k)
			sigaction(kNoted[k].signal, &g_previous[k], nullptr);
	}

	int InterruptSignals::received() const { return g_received; }

	const char* InterruptSignals::name(int signal)
	{
		for (const Noted& noted : kNoted)
			if (noted.signal == signal)
				return noted.name;
		return "a signal";
	}
}

#include "InterruptSignals.h"

#include <csignal>

namespace Velquari::Tool
{
	namespace
	{
		volatile std::sig_atomic_t g_received = 0;
		struct sigaction g_previousInt{};
		struct sigaction g_previousTerm{};

		void note(int signal) { g_received = signal; }

		void install(int signal, struct sigaction& previous)
		{
			struct sigaction action{};
			action.sa_handler = note;
			sigemptyset(&action.sa_mask);
			// Once only: the next one of the kind ends the process.
			action.sa_flags = SA_RESETHAND | SA_RESTART;
			sigaction(signal, &action, &previous);
		}
	}

	InterruptSignals::InterruptSignals()
	{
		g_received = 0;
		install(SIGINT, g_previousInt);
		install(SIGTERM, g_previousTerm);
	}

	InterruptSignals::~InterruptSignals()
	{
		sigaction(SIGINT, &g_previousInt, nullptr);
		sigaction(SIGTERM, &g_previousTerm, nullptr);
	}

	int InterruptSignals::received() const { return g_received; }
}

#pragma once

namespace Velquari::Tool
{
	/// While it lives, SIGINT (Ctrl-C), SIGTERM, SIGHUP (the terminal closed) and SIGQUIT do not
	/// end the process: they are noted, so that a long run can stop in order and keep what it
	/// made (a recording). A second signal of the same kind ends the process as usual, unless
	/// `holdAll`: then every one is only noted, so that nothing keeps a run from finishing what it
	/// must not lose, and they stay noted after this object goes, until the process ends. One that was ignored (SIGHUP under nohup) stays ignored. One at a time.
	class InterruptSignals
	{
	public:
		explicit InterruptSignals(bool holdAll = false);
		~InterruptSignals();
		InterruptSignals(const InterruptSignals&) = delete;
		InterruptSignals& operator=(const InterruptSignals&) = delete;

		/// The first signal received (one of those above), or 0.
		int received() const;
		/// How many of those signals were noted in this process so far, by any of these objects
		/// (for a write that waits to give up on one that comes meanwhile).
		static unsigned count();
		/// "SIGINT", "SIGTERM", "SIGHUP" or "SIGQUIT" for one of those `signal`s.
		static const char* name(int signal);
	};
}

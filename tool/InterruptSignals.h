#pragma once

namespace Velquari::Tool
{
	/// While it lives, SIGINT (Ctrl-C) and SIGTERM do not end the process: they are noted, so that
	/// a long run can stop in order and keep what it made (a recording). A second signal of the
	/// same kind ends the process as usual. One at a time.
	class InterruptSignals
	{
	public:
		InterruptSignals();
		~InterruptSignals();
		InterruptSignals(const InterruptSignals&) = delete;
		InterruptSignals& operator=(const InterruptSignals&) = delete;

		/// The signal received (SIGINT or SIGTERM), or 0.
		int received() const;
	};
}

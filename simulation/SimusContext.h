#pragma once

#include "model/ChannelDataLayout.h"
#include "model/FrameAcquisition.h"
#include "simulation/PythonCallInThread.h"

#include <velquari/CUDA/DeviceBufferPool.h>
#include <velquari/Lib/SharedImage.h>

#include <Eigen/Core>

#include <atomic>
#include <chrono>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Velquari
{
	class PythonInterpreterInterface;
}

namespace Velquari::US
{
	/// The simulated stream's bridge to the SIMUS simulator of the Python package `pymust`, run in
	/// the host's embedded interpreter. It also holds the stream's data mutex, so that a simulation
	/// (which runs inside the stream's setters) and the stream's frame building never overlap.
	///
	/// The first simulation checks, once, that the script resource, the interpreter and the packages
	/// "velquari", "pymust" and "numpy" are there and runs the script; simulations then only call its
	/// `simulate` function. Results are cached on disk (see SimusCache.h).
	///
	/// Nothing of Python runs before the first simulation: an import can take as long as a
	/// simulation (or never end), so the imports and the script run under the time limit too, and
	/// the thread that creates the context (the GUI's) is not held by them.
	class SimusContext
	{
	public:
		/// The calling thread becomes the only thread that may simulate.
		SimusContext();
		SimusContext(const SimusContext&) = delete;
		SimusContext& operator=(const SimusContext&) = delete;
		~SimusContext();

		/// The stream's data mutex: guards all of the stream's settings and frames.
		std::mutex& mutex() { return m_mutex; }

		/// The echoes of one frame acquisition (channels of the receive aperture on x, fast-time
		/// samples from time 0 on y, events on z), or null when SIMUS is not available or failed.
		/// `scatterers` in mm; `offsets` one displacement (mm) per event, in event order.
		std::unique_ptr<SharedImage> simulate(const FrameAcquisition& frameAcquisition, const ChannelDataLayout& layout,
		                                      const std::vector<Eigen::Vector3d>& scatterers,
		                                      const std::vector<Eigen::Vector3d>& offsets, bool useCache);

		/// Seconds a simulation may run before it is interrupted and yields no image (default 180).
		double timeLimit() const { return m_timeLimit.load(); }
		void setTimeLimit(double seconds) { m_timeLimit = seconds; }

		/// Whether the start-up checks ran and passed.
		bool available() const { return m_available; }
		/// Why SIMUS is not available (empty when it is, or before the start-up checks).
		const std::string& errorText() const { return m_error; }

		/// The text of the Python call of one simulation: the script's `simulate` with the bound inputs,
		/// the first event's speed of sound (mm/s), sampling frequency (Hz), pulse length (cycles) and
		/// pulse frequency (Hz), the element count, the pitch (mm) and the radius of curvature in metres
		/// ("np.inf" for a linear array).
		static std::string callText(const FrameAcquisition& frameAcquisition);

		/// The start-up checks, all together within the time limit; run once, by the first
		/// simulation (later calls do nothing). On the creating thread only.
		void initialize();

	private:
		using Clock = std::chrono::steady_clock;

		/// Whether "import <module>" succeeds before `deadline`; otherwise stores the reason as the
		/// error text.
		bool checkImport(const std::string& module, Clock::time_point deadline);
		/// Waits for `call` up to `seconds`; whether it ended. One that did not is interrupted with
		/// TimeoutError(`interruption`) and, when it does not end at once, kept in `m_interrupted`.
		bool endedWithinTimeLimit(std::unique_ptr<Simulation::PythonCallInThread>& call, double seconds,
		                          const std::string& interruption);
		/// Whether the cache's folder may be used; logs why not (once per context).
		bool cacheUsable();

		/// The call on a thread of its own, waited for up to the time limit; nothing (logged) when it
		/// timed out or an interrupted simulation still runs. Throws what the call threw.
		std::optional<std::vector<std::shared_ptr<Data>>> evaluateWithinTimeLimit(
		    std::string code, std::map<std::string, std::shared_ptr<Data>> inputs,
		    const FrameAcquisition& frameAcquisition, const std::vector<Eigen::Vector3d>& scatterers);

		CUDA::DeviceBufferPool::ActivationGuard m_activationGuard;
		std::mutex m_mutex;
		bool m_initialized = false;
		bool m_available = false;
		std::string m_error;
		std::thread::id m_creatingThread;
		PythonInterpreterInterface* m_interpreter = nullptr;
		std::string m_script;
		std::atomic<double> m_timeLimit{kDefaultTimeLimit};
		/// A simulation that was interrupted and has not ended yet: no other one starts meanwhile.
		std::unique_ptr<Simulation::PythonCallInThread> m_interrupted;
		/// Whether a failed store to the cache was logged (once per context).
		bool m_cacheFailureLogged = false;
		/// Whether a cache folder that must not be used was logged (once per context).
		bool m_cacheRefusalLogged = false;

	public:
		static constexpr double kDefaultTimeLimit = 180.0;
	};
}

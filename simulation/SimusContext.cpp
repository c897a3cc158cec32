/*
 * Runs the SIMUS Python script for a frame acquisition, only from the thread that created the
 * context, with every Python step on a thread of its own bounded by timeLimit. initialize runs
 * once: it loads the script, takes the interpreter of an initialised PythonPlugin, checks that
 * velquari, pymust and numpy import and runs the script, all under one shared deadline, leaving
 * the outcome in m_available and m_error. simulate then consults the on-disk cache, builds the
 * script's inputs, evaluates the simulate call, checks the returned echoes and stores them. A call
 * still running after its interruption is kept in m_interrupted and blocks further simulations
 * until it finishes.
 */
#include "simulation/SimusContext.h"

#include "processing/gpu/LaunchConfiguration.h"
#include "simulation/Messages.h"
#include "simulation/SimusCache.h"

#include <velquari/Core/Log.h>
#include <velquari/Core/PluginManager.h>
#include <velquari/Core/Resource.h>
#include <velquari/Lib/MemImage.h>
#include <velquari/Lib/PixelType.h>
#include <velquari/Lib/PointCloud.h>
#include <velquari/Lib/SharedImageSet.h>
#include <velquari/Python/PythonPlugin.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <map>
#include <stdexcept>
#include <string_view>

namespace Velquari::US
{
	namespace
	{
		constexpr const char* logCategory = Simulation::messages::logCategory;
		constexpr const char* scriptRepository = "VelquariQuorvanePlugin";
		constexpr const char* scriptName = "python/SimusForSimulatedChannelDataStream.py";

		std::shared_ptr<SharedImageSet> setOfOneImage(std::unique_ptr<MemImage> image)
		{
			auto set = std::make_shared<SharedImageSet>();
			set->add(std::make_shared<SharedImage>(std::move(image)));
			return set;
		}

		/// Transmit delay (s) of every element (x) for every event (y); -1 where the element does not fire.
		std::shared_ptr<SharedImageSet> delaysImage(const FrameAcquisition& frameAcquisition)
		{
			const Transducer& transducer = frameAcquisition.transducer();
			const auto& events = frameAcquisition.events();
			// One row per event and one column per element: element x of event e sits at e *
			// numElements + x.
			auto image = std::make_unique<TypedImage<double>>(
			    ImageDescriptor(PixelType::Double, transducer.numElements(), int(events.size()), 1, 1));
			double* pixels = image->pointer();
			for (std::size_t e = 0; e < events.size(); ++e)
			{
				const PulseEchoEvent::Transmit& transmit = events[e].transmit;
				const std::vector<double> delays = transmit.calculateDelays(transducer);
				for (int x = 0; x < transducer.numElements(); ++x)
				{
					// k indexes the delays of calculateDelays, which start at apertureFirst. For
					// example, with apertureFirst 10, element 12 takes delays[2]. Elements outside
					// the transmit aperture, or beyond the delays computed, get -1.
					const int k = x - transmit.apertureFirst;
					const bool fires = x >= transmit.apertureFirst && x <= transmit.apertureLast && k >= 0 &&
					                   std::size_t(k) < delays.size();
					pixels[e * std::size_t(transducer.numElements()) + std::size_t(x)] = fires ? delays[std::size_t(k)] : -1.0;
				}
			}
			return setOfOneImage(std::move(image));
		}

		/// First and last receiving element (x = 0, 1) of every event (y).
		std::shared_ptr<SharedImageSet> receiveApertureIndices(const FrameAcquisition& frameAcquisition)
		{
			const auto& events = frameAcquisition.events();
			// Two values per event row: pixel 2e holds the first receiving element and pixel 2e +
			// 1 the last.
			auto image = std::make_unique<TypedImage<std::int32_t>>(
			    ImageDescriptor(PixelType::Int32, 2, int(events.size()), 1, 1));
			for (std::size_t e = 0; e < events.size(); ++e)
			{
				image->pointer()[2 * e] = events[e].receive.apertureFirst;
				image->pointer()[2 * e + 1] = events[e].receive.apertureLast;
			}
			return setOfOneImage(std::move(image));
		}
	}

	SimusContext::SimusContext() : m_creatingThread(std::this_thread::get_id())
	{
		// The CUDA context is ensured here, on the creating thread, which is also the only thread
		// simulate accepts.
		GPU::ensureCudaContext();
	}

	SimusContext::~SimusContext() = default;

	void SimusContext::initialize()
	{
		// The flag is set before any step, so a failed initialization is not retried: m_error
		// keeps that failure and m_available stays false for the context's lifetime.
		if (m_initialized)
			return;
		m_initialized = true;
		m_available = false;

		const std::optional<ByteBuffer> script = Resource::query(scriptRepository, scriptName);
		if (!script)
		{
			m_error = "Could not load the SIMUS python script";
			return;
		}
		m_script = ByteBufferView(*script).toString();

		m_interpreter = nullptr;
		// The first initialised plug-in that is a PythonPlugin provides the interpreter; any later
		// ones are ignored.
		for (const PluginManager::Entry& entry : PluginManager::get())
			if (entry.state == PluginManager::Initialized)
				if (auto* python = dynamic_cast<PythonPlugin*>(entry.plugin))
				{
					m_interpreter = python->interpreter();
					break;
				}
		if (!m_interpreter)
		{
			m_error = "Python Interpreter was not found. Please specify one in the Application Settings.";
			return;
		}

		const double limit = timeLimit();
		// One deadline covers the three imports and the script run. For example, with a limit of
		// 60 s and imports taking 45 s, the script gets the remaining 15 s.
		const Clock::time_point deadline =
		    Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
		for (const char* module : {"velquari", "pymust", "numpy"})
			if (!checkImport(module, deadline))
				return;

		// The script is passed where evaluateWithinTimeLimit passes its prelude, with empty code
		// and no inputs. This run must end in time and without error for the context to become
		// available.
		auto call = std::make_unique<Simulation::PythonCallInThread>(*m_interpreter, m_script, std::string(),
		                                                             Simulation::PythonCallInThread::Variables());
		// Once the deadline has passed this is negative; endedWithinTimeLimit clamps it to zero.
		const double remaining = std::chrono::duration<double>(deadline - Clock::now()).count();
		if (!endedWithinTimeLimit(call, remaining, fmt::format(Simulation::messages::simusStartUpInterruption, limit)))
			m_error = fmt::format(Simulation::messages::simusScriptTimedOut, limit);
		else if (call->error())
			m_error = fmt::format("Python interpreter could not execute the script: {}", *call->error());
		else
			m_available = true;
	}

	bool SimusContext::checkImport(const std::string& module, Clock::time_point deadline)
	{
		// On a thread of its own like a simulation: an import that never returns must not hold
		// this thread.
		auto call = std::make_unique<Simulation::PythonCallInThread>(*m_interpreter, "import " + module, std::string(),
		                                                             Simulation::PythonCallInThread::Variables());
		// The full limit is read again only for the messages; the wait itself uses what is left of
		// the deadline.
		const double limit = timeLimit();
		const double remaining = std::chrono::duration<double>(deadline - Clock::now()).count();
		if (!endedWithinTimeLimit(call, remaining, fmt::format(Simulation::messages::simusStartUpInterruption, limit)))
		{
			m_error = fmt::format(Simulation::messages::simusImportTimedOut, module, limit);
			return false;
		}
		if (!call->error())
			return true;
		m_error = fmt::format("Python interpreter could not import {}. Make sure that the package is installed for "
		                      "the selected interpreter. Python error: {}",
		                      module, *call->error());
		return false;
	}

	bool SimusContext::endedWithinTimeLimit(std::unique_ptr<Simulation::PythonCallInThread>& call, double seconds,
	                                        const std::string& interruption)
	{
		if (call->waitFor(std::chrono::duration<double>(std::max(seconds, 0.0))))
			return true;
		// After the interruption the call gets 200 ms more. If it is still running, it moves to
		// m_interrupted, so it is not destroyed while running and later simulations refuse to
		// start until it has finished.
		call->interrupt(interruption);
		// Code that runs Python instructions ends at once; give it a moment before moving on.
		if (!call->waitFor(std::chrono::milliseconds(200)))
			m_interrupted = std::move(call);
		return false;
	}

	bool SimusContext::cacheUsable()
	{
		const std::optional<std::string> refusal = simusCacheRefusal();
		// The refusal is checked on every call but logged only once per context.
		if (refusal && !m_cacheRefusalLogged)
		{
			m_cacheRefusalLogged = true;
			Log::write(Log::Warning, logCategory, "{}", *refusal);
		}
		return !refusal;
	}

	std::string SimusContext::callText(const FrameAcquisition& frameAcquisition)
	{
		const Transducer& transducer = frameAcquisition.transducer();
		const PulseEchoEvent& first = frameAcquisition.events().front();
		// A transducer without a radius of curvature is passed as np.inf. A finite radius is
		// divided by 1000 and printed with %f, so 60 becomes 0.060000.
		const double radius =
		    transducer.radiusCurvature().value_or(std::numeric_limits<double>::infinity()) / 1000.0;
		std::string radiusText = "np.inf";
		if (std::isfinite(radius))
		{
			char buffer[512];
			std::snprintf(buffer, sizeof buffer, "%f", radius);
			radiusText = buffer;
		}
		// The first four names in the call are the keys of the inputs map built in simulate.
		return fmt::format("simulate(delays_image, receive_aperture_indices, scatterers, scatterer_offsets, {}, {}, {}, "
		                   "{}, {}, {}, {})",
		                   first.transmit.speedOfSound, first.receive.samplingFrequency, first.transmit.pulseLength,
		                   first.transmit.pulseFrequency, transducer.numElements(), transducer.pitch(), radiusText);
	}

	std::optional<std::vector<std::shared_ptr<Data>>> SimusContext::evaluateWithinTimeLimit(
	    std::string code, std::map<std::string, std::shared_ptr<Data>> inputs, const FrameAcquisition& frameAcquisition,
	    const std::vector<Eigen::Vector3d>& scatterers)
	{
		namespace messages = Simulation::messages;
		// A previously interrupted call that is still running blocks every new simulation; once it
		// has finished it is released here.
		if (m_interrupted)
		{
			if (!m_interrupted->finished())
			{
				Log::write(Log::Warning, logCategory, messages::simusStillRunning);
				return std::nullopt;
			}
			m_interrupted.reset();
		}
		const double limit = timeLimit();
		Log::write(Log::Info, logCategory, messages::simusStarted, frameAcquisition.events().size(), scatterers.size(), limit);
		const auto started = std::chrono::steady_clock::now();
		// The script keeps only the samples the frame has (time 0 to the receive end time).
		const std::optional<std::int64_t> frameSamples = simusFrameSamples(frameAcquisition);
		// For example, a count of 2048 gives the prelude "simus_frame_samples = 2048"; when there
		// is no count, the script receives None.
		const std::string prelude = frameSamples ? fmt::format("simus_frame_samples = {}", *frameSamples)
		                                         : std::string("simus_frame_samples = None");
		// On a thread of its own: code that never returns must not hold this thread (and the
		// stream's data mutex) for ever.
		auto call = std::make_unique<Simulation::PythonCallInThread>(*m_interpreter, prelude, std::move(code), std::move(inputs));
		if (!endedWithinTimeLimit(call, limit, fmt::format(messages::simusInterruption, limit)))
		{
			Log::write(Log::Warning, logCategory, messages::simusTimedOut, limit);
			return std::nullopt;
		}
		Log::write(Log::Info, logCategory, messages::simusTook,
		           std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
		// A Python error is thrown here and caught in simulate, which logs it and returns null.
		if (call->error())
			throw std::runtime_error(*call->error());
		return call->results();
	}

	std::unique_ptr<SharedImage> SimusContext::simulate(const FrameAcquisition& frameAcquisition,
	                                                    const ChannelDataLayout& layout,
	                                                    const std::vector<Eigen::Vector3d>& scatterers,
	                                                    const std::vector<Eigen::Vector3d>& offsets, bool useCache)
	{
		if (std::this_thread::get_id() != m_creatingThread)
		{
			Log::write(Log::Error, logCategory, "Simulation must be performed on the main thread");
			return nullptr;
		}
		initialize();
		if (!m_available)
		{
			Log::write(Log::Warning, logCategory, "SIMUS simulation is not available: {}", m_error);
			return nullptr;
		}
		if (frameAcquisition.events().empty())
		{
			Log::write(Log::Debug, logCategory, "FrameAcquisition is empty, skipping simulation of echos");
			return nullptr;
		}

		// Without the cache, the whole cache is removed first and useCache stays false, so nothing
		// is loaded or stored afterwards.
		if (!useCache)
			removeSimusCache();
		// A cache folder that may not be used leaves the simulation uncached.
		else if (!cacheUsable())
			useCache = false;
		else if (std::unique_ptr<SharedImageSet> cached = loadCachedSimusResult(frameAcquisition, layout, scatterers, offsets))
			return std::make_unique<SharedImage>(*cached->get(0));

		try
		{
			std::map<std::string, std::shared_ptr<Data>> inputs;
			inputs["delays_image"] = delaysImage(frameAcquisition);
			inputs["receive_aperture_indices"] = receiveApertureIndices(frameAcquisition);
			auto scattererCloud = std::make_shared<PointCloud>(scatterers, 0, 0, std::string());
			// Each scatterer gets a weight of 1; the offsets are passed without weights.
			scattererCloud->setWeights(std::vector<double>(scatterers.size(), 1.0));
			inputs["scatterers"] = scattererCloud;
			inputs["scatterer_offsets"] = std::make_shared<PointCloud>(offsets, 0, 0, std::string());

			const std::optional<std::vector<std::shared_ptr<Data>>> evaluated =
			    evaluateWithinTimeLimit(callText(frameAcquisition), std::move(inputs), frameAcquisition, scatterers);
			if (!evaluated)
				return nullptr;
			const std::vector<std::shared_ptr<Data>>& results = *evaluated;
			// The result must be one non-null Data, of kind 2, that is a SharedImageSet holding
			// exactly one image. Anything else yields null; a failed cast does so without a log.
			if (results.size() != 1 || !results.front())
			{
				Log::write(Log::Error, logCategory, "Python interpreter did not return the expected number of results");
				return nullptr;
			}
			if (results.front()->kind() != 2)
			{
				Log::write(Log::Error, logCategory, "Python interpreter did not return the results");
				return nullptr;
			}
			const auto set = std::dynamic_pointer_cast<SharedImageSet>(results.front());
			if (!set)
				return nullptr;
			if (set->size() != 1)
			{
				Log::write(Log::Error, logCategory, "Python interpreter did not return the expected number of results");
				return nullptr;
			}

			// Echoes that do not fit the frame (another type, channel count or shape) are not used,
			// nor cached.
			if (!fitsAcquisition(*set, frameAcquisition))
			{
				const ImageDescriptor& d = set->get(0)->descriptor();
				const PulseEchoEvent::Receive& receive = frameAcquisition.events().front().receive;
				// The expected width is the first event's receive aperture. For example, elements
				// 0 to 127 give 128 columns, logged next to the actual width.
				Log::write(Log::Warning, logCategory, Simulation::messages::simusResultShape, d.width, d.height, d.slices,
				           d.pixelType, d.channels, receive.apertureLast - receive.apertureFirst + 1,
				           frameAcquisition.events().size(), int(PixelType::Float));
				return nullptr;
			}
			// NaN or infinite echoes would turn integer frames into their lowest value everywhere.
			if (!holdsOnlyFiniteValues(*set))
			{
				Log::write(Log::Error, logCategory, Simulation::messages::simusNotFinite);
				return nullptr;
			}

			// A failed store is logged once per context, naming the version folder; the echoes are
			// returned either way.
			if (useCache && !storeSimusResult(frameAcquisition, layout, scatterers, offsets, *set) &&
			    !m_cacheFailureLogged)
			{
				m_cacheFailureLogged = true;
				Log::write(Log::Warning, logCategory, Simulation::messages::simusCacheNotWritable,
				           simusCacheDirectory().path().string());
			}
			return std::make_unique<SharedImage>(*set->get(0));
		}
		catch (const std::exception& e)
		{
			// The script's refusal of an answer of pymust: a message of its own, without Python's frame.
			constexpr std::string_view refused = "SimusAnswerRefused: ";
			const std::string_view what = e.what();
			// For example, "SimusAnswerRefused: X" logs only X, as a warning; any other exception
			// is logged as an error with its full text.
			if (what.substr(0, refused.size()) == refused)
				Log::write(Log::Warning, logCategory, Simulation::messages::simusAnswerRefused, what.substr(refused.size()));
			else
				Log::write(Log::Error, logCategory, "Python interpreter could not execute the script: {}", e.what());
			return nullptr;
		}
	}
}

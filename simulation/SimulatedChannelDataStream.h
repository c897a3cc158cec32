#pragma once

#include "model/AcquisitionSequence.h"
#include "model/ChannelDataLayout.h"
#include "simulation/Messages.h"
#include "simulation/Phantom.h"
#include "simulation/PulseOverlay.h"
#include "simulation/SimusContext.h"

#include <velquari/GL/Program.h>
#include <velquari/Lib/DataComponentList.h>
#include <velquari/Lib/PixelType.h>
#include <velquari/Lib/SharedImage.h>
#include <velquari/Stream/ImageStream.h>

#include <Eigen/Core>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Velquari::US
{
	/// A live image stream of simulated channel data for an acquisition sequence and a phantom of
	/// point scatterers. Every emitted item holds one frame per frame acquisition of the sequence,
	/// [receive channels][fast-time samples][events] in the configured `ChannelDataLayout`, carrying
	/// the acquisition, default frame-geometry and ultrasound metadata and the layout as its own
	/// components. A frame is zero-mean Gaussian noise, plus the transmit pulse on the channels of
	/// transmitting elements, plus the phantom's echoes (from SIMUS, or from the simple model of one
	/// delayed pulse per scatterer and transmit element).
	///
	/// Threads: construction, `configure` and the setters run on the creating (GUI) thread, which is
	/// also the only one that runs SIMUS; `doWork` runs on the stream's worker, which has a GL context
	/// of its own; `getNextAcquisition` on its caller's thread (with a GL context when it has one, on
	/// the CPU otherwise). The data mutex (the SIMUS context's) guards the settings and the frames;
	/// it is not recursive and is released before the data signal is emitted, so slots may call the
	/// setters. The scalar settings are atomic: their getters never lock.
	class SimulatedChannelDataStream : public ImageStream
	{
	public:
		using PhantomType = Simulation::PhantomType;
		using Acquisition = std::pair<std::unique_ptr<SharedImage>, DataComponentList>;

		static constexpr const char* kLogCategory = Simulation::messages::logCategory;
		static constexpr const char* kStreamName = "Simulated Channel Data Stream";
		/// The host's stream kind of channel data, and the modality stamped on every frame.
		static constexpr int kKind = 6;
		static constexpr int kModality = 4;

		/// Default settings, a point phantom at (0, 10, 0) mm and an empty sequence. The compute
		/// program is compiled on first use, so no GL context is needed here; throws
		/// std::runtime_error when no resource repository serves the program.
		SimulatedChannelDataStream();
		~SimulatedChannelDataStream() override;

		std::string uuid() const { return "SimulatedChannelDataStream"; }
		bool supportsPausing() const override { return true; }
		/// The frames are built with GL compute passes and image math on the worker.
		bool workerThreadRequiresOpenGl() const override { return true; }
		/// The number of frame acquisitions of the sequence.
		int size() const;

		/// A copy of the sequence.
		AcquisitionSequence acquisitionSequence() const;
		ChannelDataLayout channelDataLayout() const;
		bool useSIMUS() const { return m_useSimus.load(); }
		bool cacheSIMUSechos() const { return m_cacheSimusEchoes.load(); }
		int pixelType() const { return m_pixelType.load(); }
		/// Frames per second.
		double targetFrameRate() const { return m_targetFrameRate.load(); }
		double echoAmplitude() const { return m_echoAmplitude.load(); }
		double transmitAmplitude() const { return m_transmitAmplitude.load(); }
		/// Standard deviation of the noise.
		double noiseAmplitude() const { return m_noiseAmplitude.load(); }
		/// mm.
		Eigen::Vector3d phantomOrigin() const;
		int phantomType() const { return m_phantomType.load(); }
		/// mm/s; not persisted.
		Eigen::Vector3d interEventPhantomMotion() const;

		/// Seconds a SIMUS simulation may run before it is interrupted and the stream falls back to
		/// simple echoes (default 180). `configure` takes it from "simusTimeLimit"; not saved.
		double simusTimeLimit() const;
		/// A limit that is not a finite number above 0 is refused (logged); the previous one stays.
		void setSimusTimeLimit(double seconds);

		void setCacheSIMUSechos(bool on) { m_cacheSimusEchoes.store(on); }
		/// A rate that is not a finite number above 0 is refused (logged); the previous one stays.
		void setTargetFrameRate(double framesPerSecond);
		/// Used from the next rebuild of the frames on.
		void setEchoAmplitude(double amplitude);
		/// Used from the next rebuild of the frames on.
		void setNoiseAmplitude(double amplitude);
		void setTransmitAmplitude(double amplitude);
		/// Integer and float pixel types; others are refused (logged), and so is one with which the
		/// sequence's memory would exceed the budget (`streamingRefusal`).
		void setPixelType(int pixelType);
		/// A type with which the sequence's memory would exceed the budget is refused (logged); the
		/// previous one stays.
		void setPhantomType(PhantomType type);
		void setPhantomType(int type);
		void setPhantomOrigin(const Eigen::Vector3d& origin);
		void setInterEventPhantomMotion(const Eigen::Vector3d& motion);
		void setUseSIMUS(bool on);
		void setChannelDataLayout(const ChannelDataLayout& layout);
		/// Refuses (logged, nothing changes) a sequence without frame acquisitions or with one
		/// without events, and one that cannot be streamed with the pixel type and phantom set
		/// (`streamingRefusal`); warns about acquisitions whose events differ in frame size or pulse.
		/// Returns why it was refused (as logged), or nothing when it was taken.
		std::optional<std::string> setAcquisitionSequence(const AcquisitionSequence& sequence);

		/// Reads the nine setting keys, "sequence" and "channelDataLayout" (a missing key leaves
		/// its value), then accepts the sequence, all under one hold of the data mutex. Pixel type,
		/// phantom type and sequence are checked together against the budget: a refused sequence
		/// leaves the one streamed, and a pixel or phantom type with which that one would exceed
		/// the budget is refused too (logged).
		void configure(const Properties* p) override;
		void configuration(Properties* p) const override;

		/// One step without emission: the frames (rebuilt when needed) with their components, for
		/// callers that pull frames themselves; empty without a sequence.
		std::vector<Acquisition> getNextAcquisition();

	protected:
		bool openImpl() override { return true; }
		bool closeImpl() override { return true; }
		bool startImpl() override { return true; }
		bool stopImpl() override { return true; }
		bool pauseImpl() override { return true; }
		bool resumeImpl() override { return true; }
		/// Builds (when needed) and emits one item, then asks to be called again one frame period
		/// after it began.
		WorkContinuation doWork() override;

		/// The SIMUS echoes of one frame acquisition; the SIMUS context's simulation.
		virtual std::unique_ptr<SharedImage> simulateEchoes(const FrameAcquisition& acquisition,
		                                                    const ChannelDataLayout& layout,
		                                                    const std::vector<Eigen::Vector3d>& scatterers,
		                                                    const std::vector<Eigen::Vector3d>& offsets, bool useCache);

	private:
		/// What the stream keeps per frame acquisition.
		struct AcquisitionState
		{
			std::shared_ptr<SharedImage> frame;
			DataComponentList components;
			std::unique_ptr<Simulation::PulseTrain> transmit;
			std::unique_ptr<Simulation::PulseTrain> echo;
			std::unique_ptr<SharedImage> simusEchoes;
		};

		std::mutex& dataMutex() { return m_simus->mutex(); }
		std::mutex& dataMutex() const { return m_simus->mutex(); }

		// Everything below runs with the data mutex held.
		bool updateRequired() const;
		/// Rebuilds the frames when needed; a failure is logged, and the frames built so far are kept.
		void rebuildIfRequired();
		void updateImages();
		void updateImage(int i);
		void updateWaveforms();
		void updateTransmitWaveform(int i);
		void updateSimpleScatteredWaveform(int i);
		void updateScatterers();
		/// After a change of the phantom's type, origin or motion: scatterers, SIMUS echoes, rebuild.
		void phantomChanged();
		void updateSimusData();
		/// `setAcquisitionSequence` without the lock: why it was refused (logged, nothing changed),
		/// or nothing when it was taken.
		std::optional<std::string> acceptSequence(const AcquisitionSequence& sequence);
		/// Why the stored sequence cannot be streamed with `pixelType` and `phantomType`, or nothing.
		std::optional<std::string> budgetRefusal(int pixelType, int phantomType) const;
		std::vector<double> computePerEventStartTimes(int i) const;
		void addEchoes(int i, SharedImage& frame, int height);
		/// Clones of the frames that exist, each with its modality and components.
		std::vector<std::shared_ptr<SharedImage>> frameClones() const;

		std::unique_ptr<SimusContext> m_simus;
		std::unique_ptr<GL::Program> m_program;

		std::atomic<bool> m_useSimus{true};
		std::atomic<bool> m_cacheSimusEchoes{true};
		std::atomic<int> m_pixelType{PixelType::Int16};
		std::atomic<double> m_targetFrameRate{30.0};
		std::atomic<double> m_echoAmplitude{10.0};
		std::atomic<double> m_transmitAmplitude{50.0};
		std::atomic<double> m_noiseAmplitude{0.5};
		std::atomic<int> m_phantomType{int(PhantomType::Point)};

		// Guarded by the data mutex.
		Eigen::Vector3d m_phantomOrigin{0.0, 10.0, 0.0};
		Eigen::Vector3d m_phantomMotion{0.0, 0.0, 0.0};
		AcquisitionSequence m_sequence;
		ChannelDataLayout m_layout;
		std::vector<Eigen::Vector3d> m_scatterers;
		std::vector<AcquisitionState> m_acquisitions;
		bool m_updateFlag = true;
		std::int32_t m_frameCounter = 0;
		/// The last frame failure logged, so that a failure repeating every frame is logged once.
		std::string m_lastFailure;

		/// Worker only: ms of the device clock.
		double m_deviceTime = 0.0;
	};
}

#pragma once

#include "model/EventType.h"
#include "model/Transducer.h"

#include <velquari/Lib/DataComponent.h>

#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace Velquari::US
{
	/// One transmit-receive event: which elements fire and how, which elements listen, how the
	/// echo is sampled and which channel records each listening element. Element indices refer
	/// to the transducer of the frame acquisition that holds the event. Apertures are inclusive
	/// element ranges [first, last]; (0, -1) is empty.
	class PulseEchoEvent : public DataComponent<PulseEchoEvent>
	{
	public:
		struct Transmit
		{
			double pulseFrequency = 0;  ///< Hz
			double pulseLength = 0;     ///< cycles
			double speedOfSound = 0;    ///< mm/s
			std::int32_t apertureFirst = 0;
			std::int32_t apertureLast = -1;
			EventType eventType = EventType::Focused;
			/// The point whose transmit time is zero (an element of the transmit aperture), mm.
			Eigen::Vector3d timeZeroPoint = Eigen::Vector3d::Zero();
			/// Focus (mm), unit direction, or virtual source (mm), by `eventType`.
			Eigen::Vector3d waveFiducial = Eigen::Vector3d::Zero();
			/// Origin of the wave (beam origin or aperture centre), mm; not compared.
			Eigen::Vector3d waveStart = Eigen::Vector3d::Zero();

			/// Transmit delay (s) of every element of the aperture, in element order. An aperture
			/// reaching outside the transducer is logged as an error and gives no delays.
			std::vector<double> calculateDelays(const Transducer& transducer) const;

			bool operator==(const Transmit& other) const;
			bool operator!=(const Transmit& other) const { return !(*this == other); }
		};

		struct Receive
		{
			std::int32_t apertureFirst = 0;
			std::int32_t apertureLast = -1;
			double samplingFrequency = 0;  ///< Hz
			double startTime = 0;          ///< time of the first sample, s
			double endTime = 0;            ///< time of the last sample, s
			/// Receive channel of element apertureFirst + k, for every k of the aperture.
			std::vector<std::int32_t> elementToChannelMapping;

			bool operator==(const Receive& other) const;
			bool operator!=(const Receive& other) const { return !(*this == other); }
		};

		PulseEchoEvent() = default;
		PulseEchoEvent(const PulseEchoEvent&) = default;
		PulseEchoEvent(PulseEchoEvent&&) = default;
		PulseEchoEvent& operator=(const PulseEchoEvent&) = default;
		PulseEchoEvent& operator=(PulseEchoEvent&&) = default;
		~PulseEchoEvent() override = default;

		/// Factories: apertures of nTx and nRx elements around `origin`; frequencies, pulse length,
		/// speed of sound and receive times stay 0. A size <= 0 logs "empty aperture requested" and
		/// throws std::bad_optional_access, as does an origin or array with non-finite distances.
		static PulseEchoEvent createFocused(const Transducer& transducer, const Eigen::Vector3d& origin,
		                                    const Eigen::Vector3d& focus, int nTx, int nRx);
		static PulseEchoEvent createPlaneWave(const Transducer& transducer, const Eigen::Vector3d& origin,
		                                      double angle, int nTx, int nRx);
		static PulseEchoEvent createDivergingWave(const Transducer& transducer, const Eigen::Vector3d& origin,
		                                          const Eigen::Vector3d& virtualSource, int nTx, int nRx);

		/// Sub-blocks "transmit" and "receive"; `configure` needs both. A missing or unreadable key
		/// leaves its field as it is; so does (logged, category "PulseEchoEvent") an unknown event
		/// type, or a speed of sound or sampling frequency that is not a finite value above 0.
		void configure(const Properties* p) override;
		void configuration(Properties* p) const override;
		std::string id() const override { return "PulseEchoEvent"; }

		bool operator==(const PulseEchoEvent& other) const;
		bool operator!=(const PulseEchoEvent& other) const { return !(*this == other); }

		Transmit transmit;
		Receive receive;
	};
}

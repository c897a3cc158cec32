#pragma once

#include "model/ChannelDataLayout.h"
#include "model/FrameAcquisition.h"

#include <velquari/Lib/MemImage.h>
#include <velquari/Lib/PixelType.h>
#include <velquari/Lib/SharedImageSet.h>

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Velquari::US::Testing
{
	/// A point reflector in the imaging plane.
	struct PointScatterer
	{
		Eigen::Vector2d position = Eigen::Vector2d::Zero();  ///< mm: x lateral, y depth
		double amplitude = 1;
	};

	/// What the channel data looks like.
	struct ChannelDataFormat
	{
		/// PixelType::Int16 (peak scaled to about `int16Peak`) or PixelType::Float (unscaled).
		int pixelType = PixelType::Float;
		/// false: RF, 1 channel; true: complex baseband at the pulse frequency, 2 channels (I, Q).
		bool iq = false;
		ChannelDataLayout layout;
	};

	/// Largest absolute int16 sample of the generated data.
	constexpr double int16Peak = 8000;

	/// Time (s) at which the wave of `transmit` reaches `point` (mm); A = timeZeroPoint,
	/// F = waveFiducial, B = waveStart, c = speedOfSound:
	/// focused: |A - F| + |P - F| when (P - F).(F - B) > 0, else |A - F| - |P - F|;
	/// plane wave: (P - A).F; diverging wave: |P - F| - |A - F|; each divided by c.
	double transmitTime(const PulseEchoEvent::Transmit& transmit, const Eigen::Vector3d& point);

	/// Samples recorded per event: ceil((endTime - startTime) * fs) + 1 (the largest over the
	/// events; a product within 1e-9 of an integer counts as that integer).
	int sampleCount(const FrameAcquisition& acquisition);
	/// Receive channels: the largest `elementToChannelMapping` entry + 1.
	int channelCount(const FrameAcquisition& acquisition);

	/// Channel data [channels][samples][events] of point scatterers, in `format.layout`.
	///
	/// The trace of each receive element sums, over the scatterers, a Gaussian-enveloped pulse
	/// a * exp(-u^2 / (2 sigma^2)) * cos(2 pi f0 u), u = t - tau, at the event's pulse frequency f0;
	/// sigma = pulseLength / (4 f0), so that +-2 sigma span the pulse's cycles. The echo time
	/// tau = transmitTime(P) + |P - e_n| / c, and sample j lies at startTime + j / fs. IQ is the
	/// analytic signal mixed down, s_iq(t) = s_analytic(t) exp(-i 2 pi f0 t), which for this
	/// narrow-band pulse is a * envelope(u) * exp(-i 2 pi f0 tau). Elements sharing a channel add up.
	/// Throws std::invalid_argument for a pixel type other than int16 or float, and for events
	/// without a positive pulse frequency, pulse length, speed of sound or sampling frequency.
	std::unique_ptr<MemImage> simulatePointScatterers(const FrameAcquisition& acquisition,
	                                                  const std::vector<PointScatterer>& scatterers,
	                                                  const ChannelDataFormat& format);

	/// One frame of `simulatePointScatterers` as a channel-data set (kind 2, modality 4) with the
	/// acquisition and the layout as set components.
	std::unique_ptr<SharedImageSet> pointScattererSet(const FrameAcquisition& acquisition,
	                                                  const std::vector<PointScatterer>& scatterers,
	                                                  const ChannelDataFormat& format);
}

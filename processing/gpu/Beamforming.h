#pragma once

#include "model/ChannelDataLayout.h"
#include "model/FrameAcquisition.h"
#include "processing/BeamformerType.h"
#include "processing/gpu/SaturationCounter.h"
#include "processing/gpu/Workmode.h"

#include <velquari/CUDA/DeviceBufferImage.h>
#include <velquari/Lib/SharedImage.h>
#include <velquari/US/FrameGeometry.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Velquari::US::GPU
{
	/// The delay-and-sum beamformer of one `FrameAcquisition`, on the GPU.
	///
	/// The constructor uploads a record per event, the element positions and the channel map
	/// (the receive channel of every element in every event, -1 outside the event's receive
	/// aperture); nothing changes afterwards, so `beamform` may run on several threads at once.
	/// Not copyable: share it by pointer.
	class Beamforming
	{
	public:
		/// Throws when device memory cannot be allocated; upload errors are only reported.
		explicit Beamforming(const FrameAcquisition& acquisition);
		~Beamforming();
		Beamforming(const Beamforming&) = delete;
		Beamforming& operator=(const Beamforming&) = delete;

		/// Beamforms one image of channel data (int16 or float, 1 channel RF or 2 channels IQ,
		/// [channels][fast time][slow time] on the axes that `layout` names) into a new image on
		/// the GPU, without waiting for the kernel.
		///
		/// `outputGeometry`'s pre-scan descriptor gives the output (the input's pixel type and
		/// channels; width x height x slices with height >= 2). `samplingMap` holds two float
		/// channels, the position (x lateral, y depth, mm) of every output pixel, in one slice or
		/// one per event. The work mode is one output column per event for focused acquisitions,
		/// else the compounded events (`coherentCompounding`) or one slice per event.
		///
		/// The result carries an intensity mask: -32768 for int16 output, NaN for float output.
		/// `saturation`, when given, receives the int16 samples stored at +-32767 (float output has
		/// none); a counter serves one call.
		/// Returns null, after logging the reason at level 4 in the empty category, for input
		/// that cannot be beamformed (also when it does not match the acquisition), or when the
		/// launch fails.
		std::shared_ptr<SharedImage> beamform(const SharedImage& channelData, const ChannelDataLayout& layout,
		                                      const FrameGeometry& outputGeometry, const SharedImage& samplingMap,
		                                      double fNumber, double outputValueScaling, BeamformerType beamformerType,
		                                      bool coherentCompounding, SaturationCounter* saturation = nullptr) const;

		/// Element pitch of the transducer, mm.
		float elementPitch() const { return m_elementPitch; }
		int numElements() const { return m_numElements; }
		int numEvents() const { return m_numEvents; }
		/// At least two events and the first two focused: one output column per event.
		bool focused() const { return m_focused; }
		Workmode workmode(bool coherentCompounding) const;
		/// int32, (elements x events x 1).
		const std::shared_ptr<CUDA::DeviceBufferImage>& channelMap() const { return m_channelMap; }

	private:
		struct DeviceArrays;

		std::unique_ptr<DeviceArrays> m_device;
		std::shared_ptr<CUDA::DeviceBufferImage> m_channelMap;
		float m_elementPitch = 0;
		int m_numElements = 0;
		int m_numEvents = 0;
		bool m_focused = false;
		/// Why the acquisition cannot be beamformed (an aperture outside the transducer, a mapping
		/// that does not cover its aperture), or empty.
		std::string m_acquisitionProblem;
		/// Channels the channel data must hold: the largest mapped channel + 1.
		std::int64_t m_channelsNeeded = 0;
	};
}

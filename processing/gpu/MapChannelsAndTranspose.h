#pragma once

#include "model/ChannelDataLayout.h"
#include "model/FrameAcquisition.h"

#include <velquari/CUDA/DeviceBufferImage.h>
#include <velquari/Lib/SharedImage.h>

#include <memory>

namespace Velquari::US::GPU
{
	/// Moves channel data from the receive channels of one description of an acquisition to those
	/// of another and, in the same pass, into the standard layout (channels on x, fast time on y,
	/// slow time on z), on the GPU.
	///
	/// The two `FrameAcquisition`s describe the same acquisition and differ only in their
	/// element-to-channel mappings: aperture position m of event k is recorded on input channel
	/// input.mapping[m] and goes to output channel output.mapping[m]. The constructor uploads the
	/// per-event channel table once; it never changes afterwards, so one object may serve several
	/// threads through a shared pointer. Not copyable.
	class MapChannelsAndTranspose
	{
	public:
		/// Validates the pair and uploads the table; throws std::runtime_error with the reason when
		/// they do not describe the same acquisition or cannot be mapped (see `makeChannelTable`),
		/// and when the upload fails.
		MapChannelsAndTranspose(const FrameAcquisition& input, const FrameAcquisition& output);
		~MapChannelsAndTranspose();
		MapChannelsAndTranspose(const MapChannelsAndTranspose&) = delete;
		MapChannelsAndTranspose& operator=(const MapChannelsAndTranspose&) = delete;

		/// Remaps one image of channel data (int16 or float, 1 channel RF or 2 channels IQ,
		/// [channels][fast time][slow time] on the axes that `layout` names) into a new image on
		/// the GPU, without waiting for the kernel. The output keeps the input's pixel type,
		/// channels and spacing; its extents are the input's channel, sample and event counts.
		/// Output channels that no aperture position maps to (also those beyond the table), events
		/// beyond the acquisition's and input channels outside the image come out 0.
		///
		/// Returns null, after logging the reason at level 4 in "MapChannelsAndTranspose", for
		/// another pixel type, more than two channels, a layout that is no permutation of the axes,
		/// a failed allocation or upload, and a failed launch.
		std::unique_ptr<SharedImage> mapAndTranspose(const SharedImage& image, ChannelDataLayout layout) const;

		/// int32, (n x events x 1): cell (c, k) is the input channel of output channel c in event
		/// k, -1 where there is none.
		const CUDA::DeviceBufferImage& channelTable() const { return *m_table; }

	private:
		/// Owned by this object alone.
		std::shared_ptr<const CUDA::DeviceBufferImage> m_table;
	};
}

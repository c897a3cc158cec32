#pragma once

namespace Velquari
{
	/// Anything the host lists as data: image sets, image streams.
	class Data
	{
	public:
		enum class Type
		{
			ImageSet,
			Stream,
			PointCloud
		};
		virtual ~Data() = default;
		virtual Type dataType() const = 0;
		/// The host's kind number of the data (image kind, stream kind).
		virtual int kind() const = 0;
		/// The host's modality number (4: ultrasound channel data).
		virtual int modality() const = 0;
	};
}

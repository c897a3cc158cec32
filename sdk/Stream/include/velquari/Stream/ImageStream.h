#pragma once

#include <velquari/Stream/Stream.h>

#include <atomic>
#include <string>

namespace Velquari
{
	/// A stream whose data are `ImageStreamData` frames. Kind and modality are the host's numbers
	/// (stream kind 6: channel data; modality 4: ultrasound channel data); both may change while
	/// the stream runs and are read atomically.
	class ImageStream : public Stream
	{
	public:
		explicit ImageStream(std::string name = {}) : Stream(std::move(name)) {}

		int kind() const override { return m_kind.load(); }
		void setKind(int kind) { m_kind.store(kind); }
		int modality() const override { return m_modality.load(); }
		void setModality(int modality) { m_modality.store(modality); }

		/// Whether the frames' first row is the top of the picture.
		virtual bool topDown() const { return true; }

	private:
		std::atomic<int> m_kind{0};
		std::atomic<int> m_modality{0};
	};
}

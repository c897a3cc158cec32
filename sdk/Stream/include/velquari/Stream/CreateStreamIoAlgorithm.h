#pragma once

#include <velquari/Core/Log.h>
#include <velquari/Core/Properties.h>
#include <velquari/Lib/DataList.h>
#include <velquari/Stream/Stream.h>
#include <velquari/Stream/StreamAlgorithmBase.h>

#include <exception>
#include <memory>

namespace Velquari
{
	namespace detail
	{
		/// Copies every parameter (with its attributes) and sub-block of `from` into `to`.
		void copyPropertiesInto(const Properties& from, Properties& to);
		/// The value of the first of `keys` that `p` holds as a bool; `value` unchanged when none.
		void readFirstBool(const Properties& p, std::initializer_list<const char*> keys, bool& value);
	}

	/// The I/O algorithm that opens a stream of type `StreamT` (default-constructible, with
	/// `configure` and `configuration` of its own): `compute` makes a new stream on the calling
	/// thread, configures it with the stored configuration, opens it when "open" (else
	/// "autoOpen", else "connect") is set and then starts it when "start" (else "autoStart") is
	/// set; `takeOutput` hands the stream to the caller. Offered only when nothing is selected.
	template <class StreamT>
	class CreateStreamIoAlgorithm : public StreamIoAlgorithm
	{
	public:
		static constexpr const char* kLogCategory = "CreateStreamIoAlgorithm";

		CreateStreamIoAlgorithm() = default;
		~CreateStreamIoAlgorithm() override { resetStream(); }

		/// True exactly for an empty list; then a new algorithm is stored in `*out` (unless null).
		static bool createCompatible(const DataList& data, Algorithm** out)
		{
			if (data.size() != 0)
				return false;
			if (out)
				*out = new CreateStreamIoAlgorithm();
			return true;
		}

		/// Keeps a copy of `p` (given to the stream now when one exists, and to every new one)
		/// and reads the open and start flags.
		void configure(const Properties* p) override
		{
			if (!p)
				return;
			m_properties = std::make_unique<Properties>();
			detail::copyPropertiesInto(*p, *m_properties);
			if (m_stream)
				m_stream->configure(p);
			detail::readFirstBool(*p, {"open", "autoOpen", "connect"}, m_open);
			detail::readFirstBool(*p, {"start", "autoStart"}, m_start);
		}

		/// The stream's own configuration when there is a stream, else the stored one.
		void configuration(Properties* p) const override
		{
			if (!p)
				return;
			if (m_stream)
				m_stream->configuration(p);
			else if (m_properties)
				detail::copyPropertiesInto(*m_properties, *p);
		}

		/// Status 0 when the stream was made (and opened and started as asked), 1 otherwise. A
		/// stream that is not opened is not started either. Exceptions of the stream's
		/// constructor leave `compute`; those of configure, open and start are logged and drop
		/// the stream.
		void compute() override
		{
			auto created = std::make_unique<StreamT>();
			resetStream();
			m_stream = created.release();
			try
			{
				if (m_properties)
					m_stream->configure(m_properties.get());
				bool ok = true;
				if (m_open)
				{
					ok = m_stream->open();
					if (m_start && ok)
						ok = m_stream->start();
				}
				setStatus(ok ? Success : Error);
			}
			catch (const std::exception& e)
			{
				Log::write(Log::Error, kLogCategory, "Could not instantiate a new Stream: {}", e.what());
				resetStream();
				setStatus(Error);
			}
		}

		Stream* stream() const override { return m_stream; }
		StreamT* typedStream() const { return m_stream; }

		/// Deletes the stream unless it was handed out.
		void resetStream() override
		{
			if (m_stream && !isOutputTaken())
				delete m_stream;
			m_stream = nullptr;
			setOutputTaken(false);
		}

		bool opensStream() const { return m_open; }
		bool startsStream() const { return m_start; }

	private:
		StreamT* m_stream = nullptr;
		std::unique_ptr<Properties> m_properties;
		bool m_open = true;
		bool m_start = true;
	};
}

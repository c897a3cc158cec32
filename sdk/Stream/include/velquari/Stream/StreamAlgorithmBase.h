#pragma once

#include <velquari/Core/Signal.h>
#include <velquari/Lib/Algorithm.h>
#include <velquari/Lib/OwningDataList.h>

#include <atomic>

namespace Velquari
{
	class Stream;

	/// What every algorithm that makes or feeds a stream has: the stream it keeps, handed to the
	/// caller once by `takeOutput`, and the connections it made (broken when it goes).
	class StreamAlgorithmBase : public SignalReceiver
	{
	public:
		~StreamAlgorithmBase() override = default;

		/// The stream the algorithm keeps (its output), or null.
		virtual Stream* stream() const = 0;
		/// Hands `stream()` to the caller in an `OwningDataList`, once: afterwards the algorithm
		/// no longer deletes it. Empty when there is no stream or it was handed out already.
		virtual OwningDataList takeOutput();
		/// Forgets the stream (deleting it unless it was handed out).
		virtual void resetStream() = 0;

		/// Whether `takeOutput` handed the current stream out.
		bool isOutputTaken() const { return m_outputTaken.load(); }

	protected:
		void setOutputTaken(bool taken) { m_outputTaken.store(taken); }

	private:
		std::atomic<bool> m_outputTaken{false};
	};

	/// A stream algorithm that processes another stream's data.
	class StreamAlgorithm : public StreamAlgorithmBase, public Algorithm
	{
	public:
		OwningDataList takeOutput() override { return StreamAlgorithmBase::takeOutput(); }
	};

	/// A stream algorithm that brings a stream in (a device, a simulation).
	class StreamIoAlgorithm : public StreamAlgorithmBase, public IoAlgorithm
	{
	public:
		OwningDataList takeOutput() override { return StreamAlgorithmBase::takeOutput(); }
	};
}

/*
 * Gives the stream away as owned data once; a null stream, or any call after one that succeeded,
 * gets an empty list.
 */
#include <velquari/Stream/StreamAlgorithmBase.h>

#include <velquari/Stream/Stream.h>

#include <memory>

namespace Velquari
{
	OwningDataList StreamAlgorithmBase::takeOutput()
	{
		Stream* s = stream();
		if (!s || m_outputTaken.exchange(true))
			return {};
		return OwningDataList(std::unique_ptr<Data>(s));
	}
}

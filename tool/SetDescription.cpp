/*
 * Copies a set's description and shares single frames between sets, so that one set can mirror
 * another without copying pixels.
 */
#include "SetDescription.h"

namespace Velquari::Tool
{
	void copyDescription(SharedImageSet& target, const SharedImageSet& source)
	{
		target.setKind(source.kind());
		target.setModality(source.modality());
		target.setName(source.name());
		target.selection() = source.selection();
		target.components() = source.components();
		// Properties are set one by one, so target properties absent from `source` stay.
		for (const auto& [key, value] : source.properties())
			target.setProperty(key, value);
	}

	void addFrame(SharedImageSet& target, const SharedImageSet& source, int index)
	{
		target.add(source.get(index));
		target.setTimestamp(target.size() - 1, source.timestamp(index));
	}
}

// The process's limit on open descriptors.
#pragma once

namespace fdlimit {

// Raises the soft limit on open descriptors to the hard one and returns the soft limit now
// in force (a large value stands for "unlimited").
int RaiseToHard();

// Descriptors kept back for what the service must always be able to open (its stations'
// connections, data files, log, conversions): accepted descriptors at or above the returned
// number mean descriptors run short.
int ShortFrom(int limit);

}  // namespace fdlimit

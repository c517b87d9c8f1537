// The diagnostic tasks that master-mode commands start, one of each kind at
// most (the search tester's pointer holds the latest; earlier ones keep
// running). Null until started; a started one runs on the task thread until
// the process ends and is never deleted.
#pragma once

class CloserTester;
class CollectTask;
class PublishTester;
class RouterTester;
class SearchTester;

extern PublishTester* publishTester;
extern CloserTester* closerTester;
extern RouterTester* routerTester;
extern CollectTask* collectTask;
extern SearchTester* searchTester;

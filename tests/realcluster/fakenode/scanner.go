package main

// The appliance scanner's process on the host, as kube-sim starts it
// (sim/kubesim/scanner.py): on a real node the appliance's containers are
// host processes, and brevctl install looks for the scanner among them to
// hand it the scanner directory. While a pod of namespace tarnwick named
// tarnwick-* runs, a process whose command line is "tarnwick-scanner <pod>"
// runs too, owned by nobody, in a cgroup of its own named like the
// container runtime's (kubepods-...) when the hierarchy is writable. It ends
// with its pod and, on its own, within a second of the agent's end.

import (
	"fmt"
	"os"
	"os/exec"
	"path/filepath"
	"strings"
	"sync"
	"syscall"
	"time"

	corev1 "k8s.io/api/core/v1"
)

const (
	scannerNamespace = "tarnwick"
	scannerPrefix    = "tarnwick-"
	nobody           = 65534
	cgroupPrefix     = "kubepods-fakenode-"
)

var cgroupHierarchies = []string{"/sys/fs/cgroup/pids", "/sys/fs/cgroup/unified", "/sys/fs/cgroup"}

type scanners struct {
	mu     sync.Mutex
	procs  map[string]*exec.Cmd // pod uid -> process
	groups map[string]string    // pod uid -> cgroup
}

func newScanners() *scanners {
	s := &scanners{procs: map[string]*exec.Cmd{}, groups: map[string]string{}}
	s.sweep()
	return s
}

func cgroupHierarchy() string {
	if os.Geteuid() != 0 {
		return ""
	}
	for _, h := range cgroupHierarchies {
		if syscall.Access(filepath.Join(h, "cgroup.procs"), 2) == nil {
			return h
		}
	}
	return ""
}

// sweep removes the groups of agents that are gone.
func (s *scanners) sweep() {
	root := cgroupHierarchy()
	if root == "" {
		return
	}
	entries, _ := os.ReadDir(root)
	for _, e := range entries {
		if !strings.HasPrefix(e.Name(), cgroupPrefix) {
			continue
		}
		owner := strings.SplitN(strings.TrimPrefix(e.Name(), cgroupPrefix), "-", 2)[0]
		if _, err := os.Stat("/proc/" + owner); os.IsNotExist(err) {
			removeGroup(filepath.Join(root, e.Name()))
		}
	}
}

func removeGroup(path string) {
	for i := 0; i < 50; i++ {
		if err := os.Remove(path); err == nil || os.IsNotExist(err) {
			return
		}
		time.Sleep(20 * time.Millisecond)
	}
}

func (s *scanners) started(pod *corev1.Pod) {
	if pod.Namespace != scannerNamespace || !strings.HasPrefix(pod.Name, scannerPrefix) {
		return
	}
	uid := string(pod.UID)
	s.mu.Lock()
	defer s.mu.Unlock()
	if _, ok := s.procs[uid]; ok {
		return
	}
	watch := fmt.Sprintf("while [ -d /proc/%d ]; do sleep 1; done", os.Getpid())
	cmd := exec.Command("/bin/sh", "-c", watch, "tarnwick-scanner", pod.Name)
	cmd.SysProcAttr = &syscall.SysProcAttr{Setsid: true}
	if os.Geteuid() == 0 {
		cmd.SysProcAttr.Credential = &syscall.Credential{Uid: nobody, Gid: nobody, Groups: []uint32{}}
	}
	if err := cmd.Start(); err != nil {
		return
	}
	s.procs[uid] = cmd
	go func() { _ = cmd.Wait() }()
	if root := cgroupHierarchy(); root != "" {
		group := filepath.Join(root, fmt.Sprintf("%s%d-%s", cgroupPrefix, os.Getpid(), uid))
		if err := os.MkdirAll(group, 0o755); err == nil {
			if err := os.WriteFile(filepath.Join(group, "cgroup.procs"), []byte(fmt.Sprintf("%d\n", cmd.Process.Pid)), 0o644); err == nil {
				s.groups[uid] = group
			} else {
				removeGroup(group)
			}
		}
	}
}

func (s *scanners) gone(uid string) {
	s.mu.Lock()
	cmd, group := s.procs[uid], s.groups[uid]
	delete(s.procs, uid)
	delete(s.groups, uid)
	s.mu.Unlock()
	if cmd != nil && cmd.Process != nil {
		_ = syscall.Kill(-cmd.Process.Pid, syscall.SIGKILL)
		for i := 0; i < 250 && syscall.Kill(cmd.Process.Pid, 0) == nil; i++ {
			time.Sleep(20 * time.Millisecond)
		}
	}
	if group != "" {
		removeGroup(group)
	}
}

func (s *scanners) stopAll() {
	s.mu.Lock()
	uids := make([]string, 0, len(s.procs))
	for uid := range s.procs {
		uids = append(uids, uid)
	}
	s.mu.Unlock()
	for _, uid := range uids {
		s.gone(uid)
	}
}

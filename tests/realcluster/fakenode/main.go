// Command fakenode stands in for the kubelet of the test cluster's one node.
//
// It registers the node Ready and keeps it so (status and lease heartbeats),
// and plays the part of the container runtime for the pods bound to it: after
// a short delay a pod runs and is ready with an address of its own, a pod that
// may not restart completes, and a deleted pod is removed once its grace is
// over, as the kubelet does when the containers have stopped.
//
// It also serves the kubelet's container log endpoint, so the API server's
// pods/log reaches a node: each container's log is its two start-up lines.
//
// Pods of the admission namespace get a local admission endpoint that allows
// everything on each of their container ports, so that a webhook registered
// for their service is really called by the API server.
package main

import (
	"context"
	"crypto/tls"
	"crypto/x509"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"os/signal"
	"strconv"
	"strings"
	"sync"
	"syscall"
	"time"

	coordinationv1 "k8s.io/api/coordination/v1"
	corev1 "k8s.io/api/core/v1"
	apierrors "k8s.io/apimachinery/pkg/api/errors"
	"k8s.io/apimachinery/pkg/api/resource"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
	"k8s.io/apimachinery/pkg/fields"
	"k8s.io/client-go/informers"
	"k8s.io/client-go/kubernetes"
	"k8s.io/client-go/tools/cache"
	"k8s.io/client-go/tools/clientcmd"
)

type agent struct {
	client     kubernetes.Interface
	node       string
	nodeIP     string
	readyDelay time.Duration

	admissionNamespace string
	admissionCert      *tls.Certificate
	admissionPort      int32

	mu      sync.Mutex
	nextIP  int
	podIPs  map[string]string // namespace/name -> address
	pending map[string]bool   // pods whose start is already scheduled
	servers map[string][]*http.Server
}

func main() {
	kubeconfig := flag.String("kubeconfig", "", "kubeconfig of the cluster")
	node := flag.String("node-name", "tarnwick-node", "name of the node to register")
	nodeIP := flag.String("node-ip", "10.244.0.1", "the node's internal address")
	podPrefix := flag.String("pod-prefix", "10.244.0.", "pods get <prefix>N, N from 2 to 254")
	readyDelay := flag.Duration("ready-delay", 300*time.Millisecond, "time from binding until a pod is ready")
	admissionNS := flag.String("admission-namespace", "", "pods of this namespace serve an allow-all admission endpoint")
	certFile := flag.String("admission-cert", "", "serving certificate of the admission endpoint")
	keyFile := flag.String("admission-key", "", "its key")
	admissionPort := flag.Int("admission-port", 5000, "port served besides the pods' declared ones")
	kubeletCert := flag.String("kubelet-cert", "", "serving certificate of the kubelet endpoint (none: not served)")
	kubeletKey := flag.String("kubelet-key", "", "its key")
	kubeletClientCA := flag.String("kubelet-client-ca", "", "authority of the API server's client certificate")
	flag.Parse()

	config, err := clientcmd.BuildConfigFromFlags("", *kubeconfig)
	if err != nil {
		log.Fatalf("fakenode: reading kubeconfig: %v", err)
	}
	config.UserAgent = "fakenode"
	client, err := kubernetes.NewForConfig(config)
	if err != nil {
		log.Fatalf("fakenode: %v", err)
	}
	a := &agent{
		client: client, node: *node, nodeIP: *nodeIP, readyDelay: *readyDelay,
		admissionNamespace: *admissionNS, admissionPort: int32(*admissionPort), nextIP: 2,
		podIPs: map[string]string{}, pending: map[string]bool{}, servers: map[string][]*http.Server{},
	}
	podPrefixValue = *podPrefix
	if *certFile != "" {
		cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
		if err != nil {
			log.Fatalf("fakenode: admission certificate: %v", err)
		}
		a.admissionCert = &cert
	}

	ctx, cancel := signal.NotifyContext(context.Background(), syscall.SIGTERM, syscall.SIGINT)
	defer cancel()
	if *kubeletCert != "" {
		if err := a.serveKubelet(ctx, *kubeletCert, *kubeletKey, *kubeletClientCA); err != nil {
			log.Fatalf("fakenode: kubelet endpoint: %v", err)
		}
	}
	if err := a.register(ctx); err != nil {
		log.Fatalf("fakenode: registering node %s: %v", a.node, err)
	}
	go a.heartbeat(ctx)

	factory := informers.NewSharedInformerFactoryWithOptions(client, 0,
		informers.WithTweakListOptions(func(o *metav1.ListOptions) {
			o.FieldSelector = fields.OneTermEqualSelector("spec.nodeName", a.node).String()
		}))
	pods := factory.Core().V1().Pods().Informer()
	_, _ = pods.AddEventHandler(cache.ResourceEventHandlerFuncs{
		AddFunc:    func(obj interface{}) { a.sync(ctx, obj.(*corev1.Pod)) },
		UpdateFunc: func(_, obj interface{}) { a.sync(ctx, obj.(*corev1.Pod)) },
		DeleteFunc: func(obj interface{}) {
			if tombstone, ok := obj.(cache.DeletedFinalStateUnknown); ok {
				obj = tombstone.Obj
			}
			if pod, ok := obj.(*corev1.Pod); ok {
				a.forget(pod)
			}
		},
	})
	factory.Start(ctx.Done())
	factory.WaitForCacheSync(ctx.Done())
	<-ctx.Done()
}

var podPrefixValue string

func (a *agent) register(ctx context.Context) error {
	node := &corev1.Node{
		ObjectMeta: metav1.ObjectMeta{
			Name: a.node,
			Labels: map[string]string{
				"kubernetes.io/hostname":                a.node,
				"kubernetes.io/os":                      "linux",
				"kubernetes.io/arch":                    "amd64",
				"node-role.kubernetes.io/control-plane": "true",
			},
		},
	}
	created, err := a.client.CoreV1().Nodes().Create(ctx, node, metav1.CreateOptions{})
	if apierrors.IsAlreadyExists(err) {
		created, err = a.client.CoreV1().Nodes().Get(ctx, a.node, metav1.GetOptions{})
	}
	if err != nil {
		return err
	}
	return a.updateStatus(ctx, created)
}

func (a *agent) updateStatus(ctx context.Context, node *corev1.Node) error {
	now := metav1.Now()
	capacity := corev1.ResourceList{
		corev1.ResourceCPU:    resource.MustParse("4"),
		corev1.ResourceMemory: resource.MustParse("16Gi"),
		corev1.ResourcePods:   resource.MustParse("250"),
	}
	node = node.DeepCopy()
	node.Status.Capacity = capacity
	node.Status.Allocatable = capacity
	node.Status.Addresses = []corev1.NodeAddress{
		{Type: corev1.NodeInternalIP, Address: a.nodeIP},
		{Type: corev1.NodeHostName, Address: a.node},
	}
	node.Status.NodeInfo = corev1.NodeSystemInfo{
		KubeletVersion: "v1.36.3", OperatingSystem: "linux", Architecture: "amd64",
		ContainerRuntimeVersion: "containerd://2.0.0", OSImage: "fakenode",
	}
	condition := func(t corev1.NodeConditionType, s corev1.ConditionStatus, reason string) corev1.NodeCondition {
		transition := now
		for _, c := range node.Status.Conditions {
			if c.Type == t && c.Status == s {
				transition = c.LastTransitionTime
			}
		}
		return corev1.NodeCondition{Type: t, Status: s, Reason: reason, LastHeartbeatTime: now, LastTransitionTime: transition}
	}
	node.Status.Conditions = []corev1.NodeCondition{
		condition(corev1.NodeReady, corev1.ConditionTrue, "KubeletReady"),
		condition(corev1.NodeMemoryPressure, corev1.ConditionFalse, "KubeletHasSufficientMemory"),
		condition(corev1.NodeDiskPressure, corev1.ConditionFalse, "KubeletHasNoDiskPressure"),
		condition(corev1.NodePIDPressure, corev1.ConditionFalse, "KubeletHasSufficientPID"),
	}
	_, err := a.client.CoreV1().Nodes().UpdateStatus(ctx, node, metav1.UpdateOptions{})
	return err
}

// heartbeat keeps the node from being marked unreachable (and its pods
// evicted) by the node lifecycle controller.
func (a *agent) heartbeat(ctx context.Context) {
	ticker := time.NewTicker(10 * time.Second)
	defer ticker.Stop()
	for {
		if err := a.renewLease(ctx); err != nil && ctx.Err() == nil {
			log.Printf("fakenode: lease: %v", err)
		}
		select {
		case <-ctx.Done():
			return
		case <-ticker.C:
		}
		node, err := a.client.CoreV1().Nodes().Get(ctx, a.node, metav1.GetOptions{})
		if err == nil {
			err = a.updateStatus(ctx, node)
		}
		if err != nil && ctx.Err() == nil {
			log.Printf("fakenode: node status: %v", err)
		}
	}
}

func (a *agent) renewLease(ctx context.Context) error {
	leases := a.client.CoordinationV1().Leases(corev1.NamespaceNodeLease)
	now := metav1.NewMicroTime(time.Now())
	seconds := int32(40)
	lease, err := leases.Get(ctx, a.node, metav1.GetOptions{})
	if apierrors.IsNotFound(err) {
		_, err = leases.Create(ctx, &coordinationv1.Lease{
			ObjectMeta: metav1.ObjectMeta{Name: a.node},
			Spec: coordinationv1.LeaseSpec{
				HolderIdentity: &a.node, LeaseDurationSeconds: &seconds, RenewTime: &now,
			},
		}, metav1.CreateOptions{})
		return err
	}
	if err != nil {
		return err
	}
	lease.Spec.RenewTime = &now
	_, err = leases.Update(ctx, lease, metav1.UpdateOptions{})
	return err
}

func key(pod *corev1.Pod) string { return pod.Namespace + "/" + pod.Name }

func (a *agent) sync(ctx context.Context, pod *corev1.Pod) {
	if pod.DeletionTimestamp != nil {
		// The containers "stop" at once; the kubelet's final delete ends the
		// graceful deletion the API server started.
		zero := int64(0)
		err := a.client.CoreV1().Pods(pod.Namespace).Delete(ctx, pod.Name, metav1.DeleteOptions{
			GracePeriodSeconds: &zero, Preconditions: &metav1.Preconditions{UID: &pod.UID},
		})
		if err != nil && !apierrors.IsNotFound(err) && !apierrors.IsConflict(err) {
			log.Printf("fakenode: deleting %s: %v", key(pod), err)
		}
		return
	}
	if pod.Status.Phase != corev1.PodPending && pod.Status.Phase != "" {
		return
	}
	a.mu.Lock()
	if a.pending[key(pod)] {
		a.mu.Unlock()
		return
	}
	a.pending[key(pod)] = true
	a.mu.Unlock()
	time.AfterFunc(a.readyDelay, func() { a.start(ctx, pod.Namespace, pod.Name) })
}

func (a *agent) allocate(pod *corev1.Pod) string {
	a.mu.Lock()
	defer a.mu.Unlock()
	if ip, ok := a.podIPs[key(pod)]; ok {
		return ip
	}
	used := map[string]bool{}
	for _, ip := range a.podIPs {
		used[ip] = true
	}
	for i := 0; i < 253; i++ {
		candidate := fmt.Sprintf("%s%d", podPrefixValue, a.nextIP)
		a.nextIP++
		if a.nextIP > 254 {
			a.nextIP = 2
		}
		if !used[candidate] {
			a.podIPs[key(pod)] = candidate
			return candidate
		}
	}
	return ""
}

func (a *agent) forget(pod *corev1.Pod) {
	a.mu.Lock()
	defer a.mu.Unlock()
	delete(a.podIPs, key(pod))
	delete(a.pending, key(pod))
	// Closing the servers drops the API server's kept-alive connections too:
	// a pod that is gone must not go on answering.
	for _, server := range a.servers[key(pod)] {
		_ = server.Close()
	}
	delete(a.servers, key(pod))
}

func (a *agent) start(ctx context.Context, namespace, name string) {
	pod, err := a.client.CoreV1().Pods(namespace).Get(ctx, name, metav1.GetOptions{})
	if err != nil || pod.DeletionTimestamp != nil || pod.Spec.NodeName != a.node {
		return
	}
	if reason, ok := pod.Annotations[UnreadyAnnotation]; ok {
		a.stall(ctx, pod, reason)
		return
	}
	ip := a.allocate(pod)
	if namespace == a.admissionNamespace && a.admissionCert != nil {
		a.serveAdmission(pod, ip)
	}
	now := metav1.Now()
	finished := pod.Spec.RestartPolicy == corev1.RestartPolicyNever || pod.Spec.RestartPolicy == corev1.RestartPolicyOnFailure
	ready := corev1.ConditionTrue
	if finished {
		ready = corev1.ConditionFalse
	}
	status := &pod.Status
	status.HostIP = a.nodeIP
	status.HostIPs = []corev1.HostIP{{IP: a.nodeIP}}
	status.PodIP = ip
	status.PodIPs = []corev1.PodIP{{IP: ip}}
	status.StartTime = &now
	status.Phase = corev1.PodRunning
	if finished {
		status.Phase = corev1.PodSucceeded
	}
	status.Conditions = []corev1.PodCondition{
		{Type: corev1.PodScheduled, Status: corev1.ConditionTrue, LastTransitionTime: now},
		{Type: corev1.PodInitialized, Status: corev1.ConditionTrue, LastTransitionTime: now},
		{Type: corev1.ContainersReady, Status: ready, LastTransitionTime: now},
		{Type: corev1.PodReady, Status: ready, LastTransitionTime: now},
	}
	status.ContainerStatuses = nil
	for _, c := range pod.Spec.Containers {
		cs := corev1.ContainerStatus{
			Name: c.Name, Image: c.Image, ImageID: c.Image,
			ContainerID: fmt.Sprintf("containerd://%s-%s", pod.UID, c.Name),
			Ready:       !finished, Started: &[]bool{!finished}[0],
		}
		if finished {
			cs.State.Terminated = &corev1.ContainerStateTerminated{ExitCode: 0, Reason: "Completed", StartedAt: now, FinishedAt: now}
		} else {
			cs.State.Running = &corev1.ContainerStateRunning{StartedAt: now}
		}
		status.ContainerStatuses = append(status.ContainerStatuses, cs)
	}
	if _, err := a.client.CoreV1().Pods(namespace).UpdateStatus(ctx, pod, metav1.UpdateOptions{}); err != nil {
		a.mu.Lock()
		delete(a.pending, key(pod))
		a.mu.Unlock()
		if apierrors.IsConflict(err) {
			time.AfterFunc(a.readyDelay, func() { a.start(ctx, namespace, name) })
		} else if !apierrors.IsNotFound(err) {
			log.Printf("fakenode: status of %s: %v", key(pod), err)
		}
	}
}

// UnreadyAnnotation on a pod (through its template) keeps it from ever
// starting, as an image that cannot be pulled does; its value is the reason.
const UnreadyAnnotation = "fakenode.test/unready"

func (a *agent) stall(ctx context.Context, pod *corev1.Pod, reason string) {
	now := metav1.Now()
	pod.Status.Phase = corev1.PodPending
	pod.Status.Conditions = []corev1.PodCondition{
		{Type: corev1.PodScheduled, Status: corev1.ConditionTrue, LastTransitionTime: now},
		{Type: corev1.ContainersReady, Status: corev1.ConditionFalse, Reason: "ContainersNotReady", LastTransitionTime: now},
		{Type: corev1.PodReady, Status: corev1.ConditionFalse, Reason: "ContainersNotReady", LastTransitionTime: now},
	}
	pod.Status.ContainerStatuses = nil
	for _, c := range pod.Spec.Containers {
		pod.Status.ContainerStatuses = append(pod.Status.ContainerStatuses, corev1.ContainerStatus{
			Name: c.Name, Image: c.Image,
			State: corev1.ContainerState{Waiting: &corev1.ContainerStateWaiting{Reason: reason}},
		})
	}
	if _, err := a.client.CoreV1().Pods(pod.Namespace).UpdateStatus(ctx, pod, metav1.UpdateOptions{}); err != nil {
		log.Printf("fakenode: status of %s: %v", key(pod), err)
	}
	_, err := a.client.CoreV1().Events(pod.Namespace).Create(ctx, &corev1.Event{
		ObjectMeta: metav1.ObjectMeta{GenerateName: pod.Name + "."},
		InvolvedObject: corev1.ObjectReference{
			Kind: "Pod", Namespace: pod.Namespace, Name: pod.Name, UID: pod.UID, APIVersion: "v1",
		},
		Reason: "Failed", Type: corev1.EventTypeWarning, Count: 1,
		Message:        fmt.Sprintf("Error: %s", reason),
		Source:         corev1.EventSource{Component: "kubelet", Host: a.node},
		FirstTimestamp: now, LastTimestamp: now,
	}, metav1.CreateOptions{})
	if err != nil {
		log.Printf("fakenode: event for %s: %v", key(pod), err)
	}
}

// serveAdmission answers admission reviews on the pod's address, allowing
// every request, with the certificate the webhook's clients trust.
func (a *agent) serveAdmission(pod *corev1.Pod, ip string) {
	mux := http.NewServeMux()
	mux.HandleFunc("/", func(w http.ResponseWriter, r *http.Request) {
		var review map[string]interface{}
		body, _ := io.ReadAll(io.LimitReader(r.Body, 8<<20))
		if err := json.Unmarshal(body, &review); err != nil {
			http.Error(w, "not an admission review", http.StatusBadRequest)
			return
		}
		uid := ""
		if req, ok := review["request"].(map[string]interface{}); ok {
			uid, _ = req["uid"].(string)
		}
		w.Header().Set("Content-Type", "application/json")
		_ = json.NewEncoder(w).Encode(map[string]interface{}{
			"apiVersion": review["apiVersion"], "kind": "AdmissionReview",
			"response": map[string]interface{}{"uid": uid, "allowed": true},
		})
	})
	ports := map[int32]bool{a.admissionPort: true}
	for _, c := range pod.Spec.Containers {
		for _, p := range c.Ports {
			ports[p.ContainerPort] = true
		}
	}
	for port := range ports {
		listener, err := tls.Listen("tcp", net.JoinHostPort(ip, fmt.Sprint(port)),
			&tls.Config{Certificates: []tls.Certificate{*a.admissionCert}})
		if err != nil {
			log.Printf("fakenode: admission endpoint of %s: %v", key(pod), err)
			continue
		}
		server := &http.Server{Handler: mux}
		a.mu.Lock()
		a.servers[key(pod)] = append(a.servers[key(pod)], server)
		a.mu.Unlock()
		go func() { _ = server.Serve(listener) }()
	}
}

// serveKubelet answers GET /containerLogs/<namespace>/<pod>/<container>
// for the API server, which alone holds a certificate of the client
// authority. A followed log stays open until the caller goes away.
func (a *agent) serveKubelet(ctx context.Context, certFile, keyFile, clientCAFile string) error {
	cert, err := tls.LoadX509KeyPair(certFile, keyFile)
	if err != nil {
		return err
	}
	pem, err := os.ReadFile(clientCAFile)
	if err != nil {
		return err
	}
	pool := x509.NewCertPool()
	if !pool.AppendCertsFromPEM(pem) {
		return fmt.Errorf("no certificate in %s", clientCAFile)
	}
	listener, err := tls.Listen("tcp", net.JoinHostPort(a.nodeIP, "10250"), &tls.Config{
		Certificates: []tls.Certificate{cert}, ClientCAs: pool, ClientAuth: tls.RequireAndVerifyClientCert,
	})
	if err != nil {
		return err
	}
	mux := http.NewServeMux()
	mux.HandleFunc("/containerLogs/", func(w http.ResponseWriter, r *http.Request) {
		parts := strings.Split(strings.TrimPrefix(r.URL.Path, "/containerLogs/"), "/")
		if len(parts) != 3 {
			http.Error(w, "expected /containerLogs/<namespace>/<pod>/<container>", http.StatusBadRequest)
			return
		}
		pod, err := a.client.CoreV1().Pods(parts[0]).Get(r.Context(), parts[1], metav1.GetOptions{})
		if err != nil {
			http.Error(w, err.Error(), http.StatusNotFound)
			return
		}
		started := pod.CreationTimestamp.Time
		if pod.Status.StartTime != nil {
			started = pod.Status.StartTime.Time
		}
		found := false
		for _, c := range pod.Spec.Containers {
			found = found || c.Name == parts[2]
		}
		if !found || pod.Status.Phase == corev1.PodPending {
			http.Error(w, fmt.Sprintf("container %q in pod %q is not running", parts[2], parts[1]), http.StatusBadRequest)
			return
		}
		if r.URL.Query().Get("previous") == "true" {
			// Containers here never restart.
			http.Error(w, fmt.Sprintf("previous terminated container %q in pod %q not found", parts[2], parts[1]),
				http.StatusBadRequest)
			return
		}
		stamp := started.UTC().Format(time.RFC3339)
		lines := []string{
			fmt.Sprintf(`{"level":"info","msg":"starting %s","ts":"%s"}`, parts[2], stamp),
			fmt.Sprintf(`{"level":"info","msg":"%s is ready","ts":"%s"}`, parts[2], stamp),
		}
		if n, err := strconv.Atoi(r.URL.Query().Get("tailLines")); err == nil && n >= 0 && n < len(lines) {
			lines = lines[len(lines)-n:]
		}
		w.Header().Set("Content-Type", "text/plain")
		for _, line := range lines {
			if r.URL.Query().Get("timestamps") == "true" {
				line = started.UTC().Format(time.RFC3339Nano) + " " + line
			}
			_, _ = io.WriteString(w, line+"\n")
		}
		if r.URL.Query().Get("follow") == "true" {
			if f, ok := w.(http.Flusher); ok {
				f.Flush()
			}
			select {
			case <-r.Context().Done():
			case <-ctx.Done():
			}
		}
	})
	server := &http.Server{Handler: mux}
	go func() { _ = server.Serve(listener) }()
	go func() {
		<-ctx.Done()
		_ = server.Close()
	}()
	return nil
}

func init() {
	log.SetOutput(os.Stderr)
	log.SetFlags(log.LstdFlags | log.Lmicroseconds)
}
